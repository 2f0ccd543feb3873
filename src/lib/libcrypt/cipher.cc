// The sector cipher context: key, worker pool and the split of large
// buffers into sector-aligned parts.
#include "libcrypt/cipher.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libcrypt/aes.h"
#include "libcrypt/xts.h"
#include "liblog/log2.h"
#include "libpal/tframe/threadpool.h"

namespace {
constexpr const char* kTag = "crypt";
}

// One part of a parallel transform; owned by the context, valid while the
// call that filled it waits for the pool.
struct cipher_work_item {
    int64_t off = 0;
    uint8_t* buf = nullptr;
    std::size_t len = 0;
    cipher_bs_ctx* ctx = nullptr;
    cipher_work_fn work = nullptr;
};

struct cipher_bs_ctx {
    int32_t alg = CIPHER_ALG_AES;
    // The one key in both roles (data and tweak): its encryption and
    // decryption schedules.
    aes256_key key{};
    bool keyed = false;
    // Set by cipher_bs_require_sectors: a transform that would leave bytes
    // as they are is refused instead.
    bool whole_sectors = false;
    int32_t workers = 1;
    std::vector<cipher_work_item> items;  // one per worker
    // Declared last so that it is destroyed first: no worker may outlive
    // the items it points into.
    thread_pool_ptr pool;

    cipher_bs_ctx() = default;
    cipher_bs_ctx(const cipher_bs_ctx&) = delete;
    cipher_bs_ctx& operator=(const cipher_bs_ctx&) = delete;
    ~cipher_bs_ctx() {
        pool.reset();
        aes256_wipe(key);
    }
};

namespace {

void encrypt_piece(cipher_bs_ctx* ctx, int64_t off, uint8_t* buf, std::size_t len) {
    xts_encrypt(ctx->key, ctx->key, static_cast<uint64_t>(off) / CIPHER_SECTOR_SIZE, buf, len);
}

void decrypt_piece(cipher_bs_ctx* ctx, int64_t off, uint8_t* buf, std::size_t len) {
    xts_decrypt(ctx->key, ctx->key, static_cast<uint64_t>(off) / CIPHER_SECTOR_SIZE, buf, len);
}

void run_item(void* arg) {
    auto* it = static_cast<cipher_work_item*>(arg);
    it->work(it->ctx, it->off, it->buf, it->len);
}

int transform(cipher_bs_ctx* ctx, int64_t off, void* buf, std::size_t len, cipher_work_fn work) {
    if (!ctx || off < 0 || (!buf && len)) return QZ_ERR_PARAM;
    if (!ctx->keyed) return QZ_ERR_INVALID_STATE;
    if (ctx->whole_sectors && (len % CIPHER_SECTOR_SIZE != 0 || off % static_cast<int64_t>(CIPHER_SECTOR_SIZE) != 0)) {
        LOGE(kTag, "%zu bytes at offset %lld are not whole %zu-byte sectors, which the cipher cannot cover: "
             "refused\n", len, static_cast<long long>(off), CIPHER_SECTOR_SIZE);
        return QZ_ERR_ALIGNMENT;
    }
    auto* p = static_cast<uint8_t*>(buf);
    if (len <= CIPHER_BS_SERIAL_MAX)
        work(ctx, off, p, len);
    else
        cipher_bs(ctx, off, p, len, work);
    return 0;
}

constexpr int kNotHex = -1;

// The digit's value, or kNotHex.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return kNotHex;
}

}  // namespace

cipher_bs_ctx* cipher_bs_open_ex(const char* alg, int32_t workers) {
    if (!alg || std::strcmp(alg, "aes") != 0) return nullptr;
    auto ctx = std::make_unique<cipher_bs_ctx>();
    ctx->alg = CIPHER_ALG_AES;
    thread_pool_param param;
    param.thread_count = workers > 0 ? workers : 0;
    param.name = "cipher_thread_pool";
    ctx->pool.reset(thread_pool_init(param));
    if (!ctx->pool) {
        LOGE(kTag, "thread_pool_init failed\n");
        return nullptr;
    }
    const int32_t n = thread_pool_thread_count(ctx->pool.get());
    ctx->workers = n > 0 ? n : 1;
    ctx->items.resize(static_cast<std::size_t>(ctx->workers));
    return ctx.release();
}

cipher_bs_ctx* cipher_bs_open(const char* alg) { return cipher_bs_open_ex(alg, 0); }

int cipher_setkey(cipher_bs_ctx* ctx, std::span<const uint8_t> key) {
    if (!ctx) return QZ_ERR_PARAM;
    std::array<uint8_t, CIPHER_KEY_LEN> k{};
    std::memcpy(k.data(), key.data(), key.size() < k.size() ? key.size() : k.size());
    aes256_expand(ctx->key, k);
    explicit_bzero(k.data(), k.size());
    ctx->keyed = true;
    return 0;
}

void cipher_bs_require_sectors(cipher_bs_ctx* ctx) {
    if (ctx) ctx->whole_sectors = true;
}

int cipher_bs_encrypt(cipher_bs_ctx* ctx, int64_t off, void* buf, std::size_t len) {
    return transform(ctx, off, buf, len, encrypt_piece);
}

int cipher_bs_decrypt(cipher_bs_ctx* ctx, int64_t off, void* buf, std::size_t len) {
    return transform(ctx, off, buf, len, decrypt_piece);
}

void cipher_bs(cipher_bs_ctx* ctx, int64_t off, uint8_t* buf, std::size_t len, cipher_work_fn work) {
    const auto n = static_cast<std::size_t>(ctx->workers);
    // Parts are whole sectors so that every part starts a fresh tweak at the
    // sector the serial transform would be at: part i at buffer byte i*part
    // has sector number off/512 + i*part/512.
    const std::size_t part = len / n / CIPHER_SECTOR_SIZE * CIPHER_SECTOR_SIZE;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t start = i * part;
        const std::size_t plen = i + 1 == n ? len - start : part;
        if (plen == 0) continue;
        cipher_work_item& it = ctx->items[i];
        it = {off + static_cast<int64_t>(start), buf + start, plen, ctx, work};
        // A part the pool cannot take is done here: the caller must get the
        // whole buffer transformed.
        if (thead_ctx_create(ctx->pool.get(), run_item, &it) != 0) run_item(&it);
    }
    const int ret = thread_pool_wait_idle(ctx->pool.get(), CIPHER_BS_WAIT_MS);
    if (ret != 0) {
        LOGC(kTag, "thread_pool_wait_idle ret=%d", ret);
        // Workers may still be writing into the caller's buffer; returning
        // would pass on a half-transformed buffer.
        std::_Exit(1);
    }
}

void cipher_bs_close(cipher_bs_ctx* ctx) { std::unique_ptr<cipher_bs_ctx> owned(ctx); }

int32_t cipher_bs_alg(const cipher_bs_ctx* ctx) { return ctx ? ctx->alg : 0; }

int32_t cipher_bs_workers(const cipher_bs_ctx* ctx) { return ctx ? ctx->workers : 0; }

int cipher_bs_check(uint64_t len, int64_t off, vperror* errp) {
    if (len % CIPHER_SECTOR_SIZE != 0) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "len=%llu crypt must 512 alignment", static_cast<unsigned long long>(len));
        return QZ_ERR_PARAM;
    }
    if (off < 0 || off % static_cast<int64_t>(CIPHER_SECTOR_SIZE) != 0) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "offset=%lld crypt must 512 alignment", static_cast<long long>(off));
        return QZ_ERR_PARAM;
    }
    return 0;
}

int cipher_key_from_hex(const char* text, std::span<uint8_t, CIPHER_KEY_BUF_LEN> out, vperror* errp) {
    std::memset(out.data(), 0, out.size());
    const std::size_t n = text ? std::strlen(text) : 0;
    bool ok = n > 0 && n % 2 == 0 && n / 2 <= out.size();
    for (std::size_t i = 0; ok && i < n; i += 2) {
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi == kNotHex || lo == kNotHex)
            ok = false;
        else
            out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (ok) return 0;
    explicit_bzero(out.data(), out.size());
    // The key text shows as "_" like every secret (url_mask_secrets), and
    // the hint does not depend on it: not even its length is shown.
    VPERROR_SET(errp, QZ_ERR_PARAM, "invalid encryption key: %s(2 to 128 hexadecimal digits)", n ? "_ " : "");
    return QZ_ERR_PARAM;
}

cipher_bs_ctx* cipher_bs_open_hex(const char* alg, const char* key_hex, vperror* errp) {
    if (!alg || std::strcmp(alg, "aes") != 0) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "Unsupported encryption algorithm: %s", alg ? alg : "");
        return nullptr;
    }
    std::array<uint8_t, CIPHER_KEY_BUF_LEN> key{};
    if (cipher_key_from_hex(key_hex, key, errp) != 0) return nullptr;
    // The name is "aes" here, so the open fails only when its worker pool
    // cannot start.
    cipher_bs_ptr ctx(cipher_bs_open(alg));
    if (!ctx) {
        explicit_bzero(key.data(), key.size());
        VPERROR_SET(errp, QZ_ERR_NO_RESOURCES, "thread_pool_init failed");
        return nullptr;
    }
    const int ret = cipher_setkey(ctx.get(), key);
    explicit_bzero(key.data(), key.size());
    if (ret != 0) {
        VPERROR_SET(errp, ret, "cipher_setkey failed");
        return nullptr;
    }
    return ctx.release();
}
