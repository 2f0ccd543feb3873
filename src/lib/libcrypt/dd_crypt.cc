// Environment set-up of the copy engine's cipher.
#include "libcrypt/dd_crypt.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "liblog/log2.h"
#include "liblog/text_escape.h"

namespace {

constexpr const char* kTag = "crypt";
constexpr std::size_t kKeyTextMax = 4095;
constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t kAlphabetLen = sizeof kAlphabet - 1;

// Fills out with bytes from the kernel's cryptographically strong source.
bool strong_random(uint8_t* out, std::size_t len) {
    while (len) {
        const ssize_t n = getrandom(out, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// A random key text over the alphabet. Only the leading CIPHER_KEY_LEN
// characters ever become key bytes, so only those are drawn. Bytes of 248
// and above are redrawn so that every character is equally likely.
bool random_key_text(std::array<uint8_t, CIPHER_KEY_LEN>& key) {
    constexpr unsigned kLimit = 256 - 256 % kAlphabetLen;
    std::size_t have = 0;
    std::array<uint8_t, 64> pool{};
    while (have < key.size()) {
        if (!strong_random(pool.data(), pool.size())) {
            explicit_bzero(pool.data(), pool.size());
            return false;
        }
        for (uint8_t b : pool)
            if (b < kLimit && have < key.size()) key[have++] = static_cast<uint8_t>(kAlphabet[b % kAlphabetLen]);
    }
    explicit_bzero(pool.data(), pool.size());
    return true;
}

// 1 or 0; nothing for anything else. Unset or empty means the default, 1.
std::optional<int> parse_enc(const char* text) {
    if (!text || !*text) return 1;
    if (std::strcmp(text, "1") == 0) return 1;
    if (std::strcmp(text, "0") == 0) return 0;
    return std::nullopt;
}

}  // namespace

int dd_crypt_init(cipher_bs_ptr& cipher, int32_t& enc) {
    cipher.reset();
    enc = 1;
    const char* name = std::getenv("QZ_CRYPT_NAME");
    if (!name) return 0;
    std::fprintf(stderr, "QZ_CRYPT_NAME=%s\n", str_escape_ctrl(name).c_str());

    std::array<uint8_t, CIPHER_KEY_LEN> key{};
    if (const char* text = std::getenv("QZ_CRYPT_KEY")) {
        std::size_t n = std::strlen(text);
        if (n > kKeyTextMax) n = kKeyTextMax;
        // Shown as every secret is, neither its text nor its length.
        std::fprintf(stderr, "QZ_CRYPT_KEY=_\n");
        // An empty key would be the all-zero key: encryption anyone can undo.
        if (n == 0) {
            LOGC(kTag, "QZ_CRYPT_KEY is empty");
            return QZ_ERR_PARAM;
        }
        // Still accepted: images written with a short key must stay readable.
        if (n < key.size()) {
            std::fprintf(stderr, "warning: QZ_CRYPT_KEY is shorter than %zu bytes: it is padded with zero bytes, "
                         "which makes a weak key\n", key.size());
        }
        std::memcpy(key.data(), text, n < key.size() ? n : key.size());
    } else if (!random_key_text(key)) {
        const int saved = errno;
        LOGC(kTag, "getrandom failed: %s", std::strerror(saved));
        const qz_code code = os_verr_get(saved);
        return code < 0 ? code : QZ_ERR_UNKNOWN_HOST_ERROR;  // a failure is never answered as success
    }

    const char* enc_text = std::getenv("QZ_CRYPT_ENC");
    const std::optional<int> e = parse_enc(enc_text);
    if (!e) {
        explicit_bzero(key.data(), key.size());
        // Guessing a direction would silently encrypt data meant to be
        // decrypted, or the other way round.
        LOGC(kTag, "QZ_CRYPT_ENC=%s invalid: 1 encrypt, 0 decrypt", enc_text);
        return QZ_ERR_PARAM;
    }
    std::fprintf(stderr, "QZ_CRYPT_ENC=%d\n", *e);

    cipher_bs_ptr ctx(cipher_bs_open(name));
    if (!ctx) {
        explicit_bzero(key.data(), key.size());
        LOGC(kTag, "cipher_bs_open [%s] failed", name);
        // The open knows one algorithm; with that name only its workers
        // can have failed to start.
        return std::strcmp(name, "aes") == 0 ? QZ_ERR_NO_RESOURCES : QZ_ERR_NOT_SUPPORTED;
    }
    const int ret = cipher_setkey(ctx.get(), key);
    explicit_bzero(key.data(), key.size());
    if (ret != 0) {
        LOGC(kTag, "cipher_setkey failed");
        return ret;
    }
    // Whatever the engine reads is written: a block that is not whole
    // sectors must fail rather than reach the output partly in plain text.
    cipher_bs_require_sectors(ctx.get());
    cipher = std::move(ctx);
    enc = *e;
    return 0;
}

int dd_crypt_check_size(const cipher_bs_ctx* cipher, int64_t in_size) {
    const auto sector = static_cast<int64_t>(CIPHER_SECTOR_SIZE);
    if (!cipher || in_size <= 0 || in_size % sector == 0) return 0;
    LOGE(kTag, "QZ_CRYPT_NAME: the input's %lld bytes are not whole %lld-byte sectors (%lld bytes past the last "
         "one), which the cipher cannot cover: nothing copied\n",
         static_cast<long long>(in_size), static_cast<long long>(sector), static_cast<long long>(in_size % sector));
    return DD_CRYPT_REFUSED;
}
