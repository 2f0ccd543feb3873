#include "libpal/tframe/file_hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "libpal/hash/crc8.h"
#include "libpal/hash/digest.h"
#include "libpal/tframe/threadpool.h"
#include "unit/libpal/tool_oracle.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes random_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    return b;
}

std::string hex(std::span<const uint8_t> b) {
    std::string s;
    char h[3];
    for (uint8_t x : b) {
        std::snprintf(h, sizeof h, "%02x", x);
        s += h;
    }
    return s;
}

// An input in memory with the faults a device can show.
struct mem_input {
    bytes data;
    int64_t fail_at = -1;       // a read that covers this offset fails
    std::size_t max_chunk = 0;  // >0: reads return at most this many bytes
    bool only_zero = false;     // every read returns 0
    // A pipe: reads ignore the offset and hand out the bytes in order.
    bool stream = false;
    int64_t stream_pos = 0;
    // Called at the start of every read (on the caller's thread).
    std::function<void()> on_read{};

    static int64_t read(void* user, void* buf, size_t len, int64_t off) {
        auto* in = static_cast<mem_input*>(user);
        if (in->on_read) in->on_read();
        if (in->only_zero) return 0;
        if (in->stream) {
            std::size_t n = std::min<std::size_t>(len, in->data.size() - static_cast<std::size_t>(in->stream_pos));
            if (in->max_chunk) n = std::min(n, in->max_chunk);
            std::memcpy(buf, in->data.data() + in->stream_pos, n);
            in->stream_pos += static_cast<int64_t>(n);
            return static_cast<int64_t>(n);
        }
        if (in->fail_at >= off && in->fail_at < off + static_cast<int64_t>(len)) return -5;
        if (off >= static_cast<int64_t>(in->data.size())) return 0;
        std::size_t n = std::min<std::size_t>(len, in->data.size() - static_cast<std::size_t>(off));
        if (in->max_chunk) n = std::min(n, in->max_chunk);
        std::memcpy(buf, in->data.data() + off, n);
        return static_cast<int64_t>(n);
    }
    static void error(void* user, vperror* errp) { VPERROR_SET(errp, -5, "bad sector"); }
};

struct engine_opts {
    uint32_t algos;
    int64_t block_len = 65536;
    int32_t bs_count = 4;
    bool use_pool = true;
    const char* state = nullptr;
    thread_pool* pool = nullptr;
    int timeout_ms = 0;
    bool unsized = false;  // the engine is told no size, as for a pipe
};

// An engine over one input with its own error record.
struct engine {
    vperror err;
    vperror open_err;
    file_hash_ptr h;
    int64_t size;  // of the input

    engine(mem_input& in, const engine_opts& o) : size(static_cast<int64_t>(in.data.size())) {
        file_hash_param p;
        p.algos = o.algos;
        p.read = mem_input::read;
        p.user = &in;
        p.on_error = mem_input::error;
        p.errp = &err;
        p.size = o.unsized ? 0 : static_cast<int64_t>(in.data.size());
        p.block_len = o.block_len;
        p.bs_count = o.bs_count;
        p.use_pool = o.use_pool;
        p.state_text = o.state;
        p.pool = o.pool;
        p.timeout_ms = o.timeout_ms;
        h.reset(file_hash_open(p, &open_err));
    }
    // Hashes [from, to) in calls of at most step bytes, each answering the
    // bytes it finds before the end of the input; 0, or the first failing
    // call's result.
    int run(int64_t from, int64_t to, int64_t step) {
        for (int64_t off = from; off < to; off += step) {
            const int64_t len = std::min(step, to - off);
            const int64_t n = file_hash_cal(h.get(), off, len);
            if (n < 0) return static_cast<int>(n);
            EXPECT_EQ(n, std::min(len, size - off)) << "call at " << off;
        }
        return 0;
    }
    std::string state() {
        std::vector<char> buf(16384);
        int n = file_hash_state_text(h.get(), buf);
        return n < 0 ? "<too small>" : std::string(buf.data(), static_cast<std::size_t>(n));
    }
    std::string digest(uint32_t algo) {
        uint8_t out[64];
        int n = file_hash_digest(h.get(), algo, out);
        return n < 0 ? "<none>" : hex({out, static_cast<std::size_t>(n)});
    }
    std::string records() {
        std::vector<char> buf(1 << 20);
        int n = file_hash_block_records(h.get(), buf);
        return n < 0 ? "<too small>" : std::string(buf.data(), static_cast<std::size_t>(n));
    }
};

using pal_test::tool_oracle;

const struct {
    uint32_t algo;
    const char* tool;
} kTools[] = {
    {HASH_MD5, "md5sum"},
    {HASH_SHA1, "sha1sum"},
    {HASH_SHA256, "sha256sum"},
    {HASH_SHA512, "sha512sum"},
    {HASH_SM3, "openssl dgst -sm3 -r"},
    {HASH_XXH3, "xxhsum -H2"},
};

// The "p" digest of data in blocks, with the blocks folded in the given
// order, built from the primitives alone.
std::string p_reference(uint32_t p_algo, const bytes& data, std::size_t block, std::vector<std::size_t> order = {}) {
    const hash_algo_info* info = hash_algo_find(p_algo);
    std::size_t n = (data.size() + block - 1) / block;
    if (order.empty())
        for (std::size_t i = 0; i < n; ++i) order.push_back(i);
    std::vector<uint32_t> sums(info->size, 0);
    for (std::size_t i : order) {
        auto d = hash_digest_open(info->plain);
        std::size_t len = std::min(block, data.size() - i * block);
        d->update({data.data() + i * block, len});
        uint8_t out[64];
        EXPECT_TRUE(d->final(out));
        for (std::size_t c = 0; c < info->size; ++c) sums[c] += out[c];
    }
    bytes result;
    for (uint32_t s : sums) {
        uint8_t le[4] = {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s >> 16),
                         static_cast<uint8_t>(s >> 24)};
        result.push_back(crc8_smbus(le));
    }
    return hex(result);
}

constexpr uint32_t kAllPlain = HASH_PLAIN;
constexpr uint32_t kAllP = HASH_P;

}  // namespace

// Plain digests of the whole input, hashed in calls over an odd-sized input,
// alone and all together (helpers), agree with the peer tools.
TEST(FileHashTest, PlainDigestsAgreeWithPeerTools) {
    mem_input in{random_bytes(3 * 262144 + 12345, 1)};
    tool_oracle oracle(in.data);
    ASSERT_TRUE(oracle.ok());
    std::vector<uint32_t> sets = {kAllPlain, HASH_SHA256, HASH_MD5 | HASH_PMD5};
    for (uint32_t set : sets) {
        engine e(in, {.algos = set});
        ASSERT_TRUE(e.h) << vperror_text(&e.open_err);
        ASSERT_EQ(e.run(0, static_cast<int64_t>(in.data.size()), 262144), 0) << vperror_text(&e.err);
        for (const auto& t : kTools) {
            if (set & t.algo) {
                EXPECT_EQ(e.digest(t.algo), oracle.run(t.tool)) << t.tool << " in set " << hash_mode_name(set);
            }
        }
        if (set & HASH_PMD5) {
            EXPECT_EQ(e.digest(HASH_PMD5), p_reference(HASH_PMD5, in.data, 65536));
        }
    }
}

// Hash the first part, save the state text, continue in a new engine from
// it: the result is the digest of the whole input. Plain digests are split
// off a block boundary, so pending bytes travel in the text too.
TEST(FileHashTest, SavedStateContinuesInNewEngine) {
    mem_input in{random_bytes(1048576 + 4099, 2)};
    const int64_t size = static_cast<int64_t>(in.data.size());
    tool_oracle oracle(in.data);
    ASSERT_TRUE(oracle.ok());
    const struct {
        uint32_t set;
        int64_t split;
        int64_t step;
        bool use_pool;
    } cases[] = {
        {kAllPlain, 524288 + 77, 262144, true},
        {HASH_MD5, 1000, 262144, false},
        {HASH_XXH3, 300001, 262144, false},
        {kAllP, 524288, 262144, true},
        {kAllP | HASH_SHA1, 524288, 262144, false},
    };
    for (const auto& c : cases) {
        std::string saved;
        {
            engine first(in, {.algos = c.set, .use_pool = c.use_pool});
            ASSERT_TRUE(first.h);
            ASSERT_EQ(first.run(0, c.split, c.step), 0) << vperror_text(&first.err);
            saved = first.state();
        }
        // Exactly one line per algorithm, in canonical order.
        std::string order;
        for (std::size_t at = 0; at != std::string::npos;) {
            std::size_t sp = saved.find(' ', at);
            if (!order.empty()) order += "|";
            order += saved.substr(at, sp - at);
            at = saved.find('\n', at);
            if (at != std::string::npos) ++at;
        }
        EXPECT_EQ(order, hash_mode_name(c.set));
        EXPECT_EQ(saved.back() == '\n', false);

        engine second(in, {.algos = c.set, .use_pool = c.use_pool, .state = saved.c_str()});
        ASSERT_TRUE(second.h) << vperror_text(&second.open_err);
        EXPECT_EQ(second.state(), saved) << "a loaded state writes the same text";
        ASSERT_EQ(second.run(c.split, size, c.step), 0) << vperror_text(&second.err);
        for (const auto& t : kTools) {
            if (c.set & t.algo) {
                EXPECT_EQ(second.digest(t.algo), oracle.run(t.tool)) << t.tool;
            }
        }
        for (const auto& a : hash_algos()) {
            if ((c.set & a.bit) && a.is_p()) {
                EXPECT_EQ(second.digest(a.bit), p_reference(a.bit, in.data, 65536)) << a.name;
            }
        }
    }
}

// The XXH3 line carries the whole 576-byte state; the address of the secret
// inside it belongs to the writing process and must not be used on load.
TEST(FileHashTest, Xxh3StateIgnoresStoredSecretAddress) {
    mem_input in{random_bytes(600000, 3)};
    engine first(in, {.algos = HASH_XXH3});
    ASSERT_EQ(first.run(0, 262144, 262144), 0);
    std::string saved = first.state();
    ASSERT_EQ(saved.rfind("xxh3 ", 0), 0u);
    std::string field = saved.substr(5);
    ASSERT_LE(field.size(), 1152u);
    field.insert(0, 1152 - field.size(), '0');
    // The secret's address is the last 8 bytes of the state.
    field.replace(1152 - 16, 16, "00000000deadbee8");
    std::string forged = "xxh3 " + field;
    engine second(in, {.algos = HASH_XXH3, .state = forged.c_str()});
    ASSERT_TRUE(second.h) << vperror_text(&second.open_err);
    ASSERT_EQ(second.run(262144, 600000, 262144), 0);
    tool_oracle oracle(in.data);
    EXPECT_EQ(second.digest(HASH_XXH3), oracle.run("xxhsum -H2"));
}

// "p" digests do not depend on threads, pools or the order of blocks.
TEST(FileHashTest, PDigestsSameOnAnyThreadsAndOrder) {
    mem_input in{random_bytes(20 * 65536 + 333, 4)};
    const int64_t size = static_cast<int64_t>(in.data.size());
    std::vector<std::size_t> shuffled;
    for (std::size_t i = 0; i < 21; ++i) shuffled.push_back(i);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));

    thread_pool_ptr one(thread_pool_init({.thread_count = 1, .name = "t1"}));
    thread_pool_ptr two(thread_pool_init({.thread_count = 2, .name = "t2"}));
    thread_pool_ptr many(thread_pool_init({.thread_count = 7, .name = "t7"}));
    const struct {
        const char* what;
        bool use_pool;
        thread_pool* pool;
    } runs[] = {
        {"sequential", false, nullptr}, {"own pool", true, nullptr}, {"1 thread", true, one.get()},
        {"2 threads", true, two.get()}, {"7 threads", true, many.get()},
    };
    for (const auto& a : hash_algos()) {
        if (!a.is_p()) continue;
        std::string expect = p_reference(a.bit, in.data, 65536);
        EXPECT_EQ(p_reference(a.bit, in.data, 65536, shuffled), expect) << a.name;
    }
    for (const auto& r : runs) {
        engine e(in, {.algos = kAllP, .bs_count = 8, .use_pool = r.use_pool, .pool = r.pool});
        ASSERT_TRUE(e.h) << r.what;
        ASSERT_EQ(e.run(0, size, 8 * 65536), 0) << r.what << ": " << vperror_text(&e.err);
        for (const auto& a : hash_algos()) {
            if (a.is_p()) {
                EXPECT_EQ(e.digest(a.bit), p_reference(a.bit, in.data, 65536)) << a.name << ", " << r.what;
            }
        }
    }
}

// For one block the sums are the block digest's bytes: PMD5 byte i is the
// CRC-8 of that byte followed by three zero bytes.
TEST(FileHashTest, OneBlockPmd5IsCrcOfDigestBytes) {
    mem_input in{random_bytes(4096, 6)};
    engine e(in, {.algos = HASH_PMD5, .block_len = 4096, .bs_count = 1});
    ASSERT_EQ(e.run(0, 4096, 4096), 0);
    auto md5 = hash_digest_open(HASH_MD5);
    md5->update(in.data);
    uint8_t d[16];
    ASSERT_TRUE(md5->final(d));
    bytes expect;
    for (uint8_t x : d) {
        uint8_t le[4] = {x, 0, 0, 0};
        expect.push_back(crc8_smbus(le));
    }
    EXPECT_EQ(e.digest(HASH_PMD5), hex(expect));
    EXPECT_EQ(e.records(), "pmd5 " + hex(d) + "|");
}

// The per-block records of the last call, in block order, in both modes.
TEST(FileHashTest, BlockRecordsOfLastCall) {
    mem_input in{random_bytes(5 * 4096 + 10, 7)};
    for (bool use_pool : {true, false}) {
        engine e(in, {.algos = HASH_PXXH3 | HASH_PSHA1, .block_len = 4096, .bs_count = 4, .use_pool = use_pool});
        ASSERT_EQ(e.run(0, 4 * 4096, 4 * 4096), 0);
        ASSERT_EQ(e.run(4 * 4096, 5 * 4096 + 10, 4 * 4096), 0);
        auto block_hex = [&](uint32_t algo, std::size_t i) {
            auto d = hash_digest_open(algo);
            d->update({in.data.data() + i * 4096, std::min<std::size_t>(4096, in.data.size() - i * 4096)});
            uint8_t out[64];
            EXPECT_TRUE(d->final(out));
            return hex({out, d->size()});
        };
        std::string expect = "psha1 " + block_hex(HASH_SHA1, 4) + "|" + block_hex(HASH_SHA1, 5) + "|\npxxh3 " +
                             block_hex(HASH_XXH3, 4) + "|" + block_hex(HASH_XXH3, 5) + "|";
        EXPECT_EQ(e.records(), expect) << (use_pool ? "pool" : "sequential");
        char tiny[8];
        EXPECT_EQ(file_hash_block_records(e.h.get(), tiny), -1);
    }
}

// Equal inputs give equal state texts after every call; one differing byte
// makes every later text differ.
TEST(FileHashTest, StateTextsTrackTheData) {
    mem_input a{random_bytes(6 * 65536, 8)};
    mem_input b{a.data};
    b.data[2 * 65536 + 5] ^= 1;
    for (uint32_t set : {static_cast<uint32_t>(HASH_MD5 | HASH_PSHA256), static_cast<uint32_t>(HASH_PXXH3)}) {
        engine ea(a, {.algos = set, .bs_count = 1});
        engine eb(b, {.algos = set, .bs_count = 1});
        for (int64_t off = 0; off < 6 * 65536; off += 65536) {
            ASSERT_EQ(file_hash_cal(ea.h.get(), off, 65536), 65536);
            ASSERT_EQ(file_hash_cal(eb.h.get(), off, 65536), 65536);
            if (off < 2 * 65536)
                EXPECT_EQ(ea.state(), eb.state()) << off;
            else
                EXPECT_NE(ea.state(), eb.state()) << off;
        }
    }
}

TEST(FileHashTest, OpenRefusesBadParameters) {
    mem_input in{random_bytes(1000, 9)};
    std::string md5_short;
    {
        engine e(in, {.algos = HASH_MD5});
        md5_short = e.state();
        md5_short.erase(md5_short.rfind(','));  // 69 fields
    }
    const struct {
        const char* what;
        engine_opts o;
        int code;
    } cases[] = {
        {"unknown bit", {.algos = 0x1000}, -37},
        {"empty set", {.algos = 0}, -2},
        {"block length 0", {.algos = HASH_MD5, .block_len = 0}, -2},
        {"negative bs_count", {.algos = HASH_MD5, .bs_count = -1}, -2},
        {"md5 line short of a field", {.algos = HASH_MD5, .state = md5_short.c_str()}, -2},
        {"sum line short", {.algos = HASH_PMD5, .state = "pmd5 1,2,3"}, -2},
        {"unknown name", {.algos = HASH_MD5, .state = "md6 1,2"}, -2},
        {"line of an unselected algorithm", {.algos = HASH_PMD5, .state = "pxxh3 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"}, -2},
        {"selected algorithm without a line", {.algos = HASH_PMD5 | HASH_PXXH3, .state = "pxxh3 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"}, -2},
    };
    for (const auto& c : cases) {
        engine e(in, c.o);
        EXPECT_FALSE(e.h) << c.what;
        EXPECT_EQ(e.open_err.code, c.code) << c.what;
    }
}

// Read failures and empty reads fail the call with their status and leave
// the states as the last good call left them, in both modes.
TEST(FileHashTest, FailedCallsReportAndChangeNothing) {
    for (uint32_t set : {static_cast<uint32_t>(HASH_SHA256 | HASH_PSHA256), static_cast<uint32_t>(HASH_PSHA256)}) {
        SCOPED_TRACE(hash_mode_name(set));
        mem_input in{random_bytes(8 * 65536, 10)};
        engine e(in, {.algos = set});
        ASSERT_EQ(file_hash_cal(e.h.get(), 0, 4 * 65536), 4 * 65536);
        std::string good = e.state();

        in.fail_at = 6 * 65536 + 7;  // third block of the second call
        EXPECT_EQ(file_hash_cal(e.h.get(), 4 * 65536, 4 * 65536), -1);
        EXPECT_EQ(e.err.code, -5);
        EXPECT_STREQ(vperror_text(&e.err), "bad sector");
        EXPECT_EQ(e.state(), good);

        in.fail_at = -1;
        in.only_zero = true;
        EXPECT_EQ(file_hash_cal(e.h.get(), 4 * 65536, 4 * 65536), -1);
        EXPECT_EQ(e.err.code, -110);
        EXPECT_STREQ(vperror_text(&e.err), "Reached the end of the file.");
        EXPECT_EQ(e.state(), good);

        // The retry of the range completes the digest of the whole input.
        in.only_zero = false;
        ASSERT_EQ(file_hash_cal(e.h.get(), 4 * 65536, 4 * 65536), 4 * 65536);
        engine whole(in, {.algos = set});
        ASSERT_EQ(whole.run(0, 8 * 65536, 4 * 65536), 0);
        EXPECT_EQ(e.state(), whole.state());

        // Past the end of the data: -110, not a digest of nothing.
        EXPECT_EQ(file_hash_cal(e.h.get(), 8 * 65536, 4 * 65536), -1);
        EXPECT_EQ(e.err.code, -110);

        EXPECT_EQ(file_hash_cal(e.h.get(), 0, 4 * 65536 + 1), -1) << "longer than bs_count blocks";
        EXPECT_EQ(e.err.code, -2);
        EXPECT_EQ(file_hash_cal(e.h.get(), 0, 0), -1);
        EXPECT_EQ(e.err.code, -2);
        EXPECT_EQ(e.digest(HASH_SM3), "<none>") << "not selected";
        uint8_t small[8];
        EXPECT_EQ(file_hash_digest(e.h.get(), HASH_PSHA256, small), -1);
    }
}

TEST(FileHashTest, EmptyInputFailsFirstCall) {
    mem_input in;
    for (bool use_pool : {true, false}) {
        engine e(in, {.algos = HASH_PMD5, .bs_count = 0, .use_pool = use_pool});
        ASSERT_TRUE(e.h);
        EXPECT_EQ(file_hash_cal(e.h.get(), 0, 65536), -1);
        EXPECT_EQ(e.err.code, -110);
    }
}

// Short reads from the device, a block length larger than the range, a
// range running past the end and calls longer than the queue all still hash
// exactly the input, in the queued mode and in the inline mode (XXH3 only, hashed in pieces that do
// not follow the blocks).
TEST(FileHashTest, ShortReadsAndOddLengths) {
    const struct {
        const char* what;
        std::size_t size;
        std::size_t chunk;
        int64_t block;
        int32_t bs_count;
        int64_t step;
        int64_t span = 0;  // bytes the calls cover; 0: the input's size
    } cases[] = {
        {"reads of 1000 bytes", 300000, 1000, 65536, 4, 262144},
        {"block longer than the range", 300000, 0, 1048576, 0, 300000},
        {"blocks per call from the first call", 300000, 0, 4096, 0, 102400},
        // Every call ends inside a block; the hashing side must go on.
        {"ranges ending inside a block", 300000, 0, 4096, 0, 100000},
        {"range past the end", 300000, 0, 65536, 8, 524288, 524288},
        {"cache bypass", 300000, 0, 4194304, 1, 4194304},
        // The last read of a piece gets nothing while a block is open.
        {"end on a piece boundary inside a block", 524288, 0, 393216, 4, 1572864, 786432},
        {"blocks not dividing a piece", 600000, 0, 100000, 3, 300000},
        // The queue holds 8 MiB: its slots are reused within a call.
        {"calls longer than the queue", 12 * 1048576 + 5, 0, 1048576, 12, 12 * 1048576},
    };
    const struct {
        uint32_t set;
        bool use_pool;
    } sets[] = {
        {HASH_SHA1 | HASH_MD5, true},
        {HASH_PSHA1, true},
        {HASH_XXH3 | HASH_PXXH3, false},
    };
    for (const auto& c : cases) {
        mem_input in{random_bytes(c.size, 11)};
        in.max_chunk = c.chunk;
        tool_oracle oracle(in.data);
        const int64_t size = static_cast<int64_t>(c.size);
        for (const auto& s : sets) {
            SCOPED_TRACE(std::string(c.what) + ", " + hash_mode_name(s.set));
            engine e(in, {.algos = s.set, .block_len = c.block, .bs_count = c.bs_count, .use_pool = s.use_pool});
            ASSERT_TRUE(e.h);
            ASSERT_EQ(e.run(0, c.span ? c.span : size, c.step), 0) << vperror_text(&e.err);
            for (const auto& t : kTools) {
                if (s.set & t.algo) {
                    EXPECT_EQ(e.digest(t.algo), oracle.run(t.tool)) << t.tool;
                }
            }
            // The "p" blocks start again with every call.
            if (c.step % c.block != 0 && c.step < size) continue;
            for (const auto& a : hash_algos()) {
                if ((s.set & a.bit) && a.is_p()) {
                    EXPECT_EQ(e.digest(a.bit), p_reference(a.bit, in.data, static_cast<std::size_t>(c.block))) << a.name;
                }
            }
        }
    }
}

// While the only worker is held up, the caller hashes the blocks it has no
// buffer for itself; sums and records are those of the blocks in order. An
// input without a size (a pipe) gives the same: it is read in order only.
TEST(FileHashTest, CallerHashesWhenWorkersAreBusy) {
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "positioned reads");
        std::mutex mu;
        std::condition_variable cv;
        bool release = false;
        auto let_go = [&] {
            std::lock_guard lock(mu);
            release = true;
            cv.notify_all();
        };
        auto hold = [&] {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return release; });
        };
        thread_pool_ptr pool(thread_pool_init({.thread_count = 1, .name = "busy1"}));
        ASSERT_TRUE(pool);
        // Whatever happens, the worker is let go before the pool ends.
        std::unique_ptr<decltype(let_go), void (*)(decltype(let_go)*)> guard(&let_go, [](auto* f) { (*f)(); });
        mem_input in{random_bytes(11 * 65536 + 100, 14)};
        in.max_chunk = 65536;  // one read per block, also through the read cache
        in.stream = stream;
        int reads = 0;
        in.on_read = [&] {
            if (++reads == 1) {
                ASSERT_EQ(thead_ctx_create(pool.get(), [](void* arg) { (*static_cast<decltype(hold)*>(arg))(); }, &hold), 0);
            } else if (reads == 7) {
                let_go();
            }
        };
        const uint32_t set = HASH_PSHA256 | HASH_PMD5;
        engine e(in, {.algos = set, .bs_count = 12, .pool = pool.get(), .timeout_ms = 10000, .unsized = stream});
        ASSERT_TRUE(e.h);
        ASSERT_EQ(file_hash_cal(e.h.get(), 0, 12 * 65536), 11 * 65536 + 100) << vperror_text(&e.err);
        EXPECT_GT(reads, 7) << "the worker is let go during the call";
        for (uint32_t algo : {HASH_PSHA256, HASH_PMD5}) EXPECT_EQ(e.digest(algo), p_reference(algo, in.data, 65536));
        std::string expect;
        for (uint32_t plain : {HASH_MD5, HASH_SHA256}) {
            expect += std::string(expect.empty() ? "" : "\n") + (plain == HASH_MD5 ? "pmd5 " : "psha256 ");
            for (std::size_t i = 0; i < 12; ++i) {
                auto d = hash_digest_open(plain);
                d->update({in.data.data() + i * 65536, std::min<std::size_t>(65536, in.data.size() - i * 65536)});
                uint8_t out[64];
                ASSERT_TRUE(d->final(out));
                expect += hex({out, d->size()}) + "|";
            }
        }
        EXPECT_EQ(e.records(), expect);
        // The data has ended: the next call there has nothing to hash.
        EXPECT_EQ(file_hash_cal(e.h.get(), 11 * 65536 + 100, 65536), -1);
        EXPECT_EQ(e.err.code, -110);
    }
}

// A pool that stops making progress ends the call with -40 after the
// time-out; the engine then refuses further calls instead of guessing.
TEST(FileHashTest, StalledPoolTimesOut) {
    thread_pool_ptr pool(thread_pool_init({.thread_count = 1, .name = "stall"}));
    ASSERT_TRUE(pool);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    struct blocker {
        std::mutex* mu;
        std::condition_variable* cv;
        bool* release;
    } blk{&mu, &cv, &release};
    mem_input in{random_bytes(4 * 65536, 12)};
    bool blocked = false;
    in.on_read = [&] {
        if (blocked) return;
        blocked = true;
        // Occupies the only worker while the engine's tasks queue behind it.
        ASSERT_EQ(thead_ctx_create(pool.get(), [](void* arg) {
            auto* b = static_cast<blocker*>(arg);
            std::unique_lock lock(*b->mu);
            b->cv->wait(lock, [&] { return *b->release; });
        }, &blk), 0);
    };
    {
        engine e(in, {.algos = HASH_PMD5, .pool = pool.get(), .timeout_ms = 50});
        EXPECT_EQ(file_hash_cal(e.h.get(), 0, 4 * 65536), -1);
        EXPECT_EQ(e.err.code, -40);
        {
            std::lock_guard lock(mu);
            release = true;
        }
        cv.notify_all();
        EXPECT_EQ(file_hash_cal(e.h.get(), 0, 4 * 65536), -1);
        EXPECT_EQ(e.err.code, -40);
    }
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 60000), 0);
}

// A supplied pool that still has work refuses the call.
TEST(FileHashTest, SuppliedPoolMustBeEmpty) {
    thread_pool_ptr pool(thread_pool_init({.thread_count = 1, .name = "busy"}));
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::pair<std::mutex*, std::pair<std::condition_variable*, bool*>> arg{&mu, {&cv, &release}};
    ASSERT_EQ(thead_ctx_create(pool.get(), [](void* a) {
        auto* p = static_cast<decltype(arg)*>(a);
        std::unique_lock lock(*p->first);
        p->second.first->wait(lock, [&] { return *p->second.second; });
    }, &arg), 0);
    mem_input in{random_bytes(65536, 13)};
    engine e(in, {.algos = HASH_PMD5, .pool = pool.get()});
    EXPECT_EQ(file_hash_cal(e.h.get(), 0, 65536), -1);
    EXPECT_EQ(e.err.code, -1);
    EXPECT_STREQ(vperror_text(&e.err), "thread_pool must empty");
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_EQ(thread_pool_wait_idle(pool.get(), 60000), 0);
    EXPECT_EQ(file_hash_cal(e.h.get(), 0, 65536), 65536);
}
