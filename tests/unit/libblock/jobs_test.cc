// Hash, byte-count and pattern-write routing on local devices, checked
// against the system's digest tools and the file's own bytes.

#include <cstdio>
#include <string>
#include <vector>

#include "block_fixture.h"
#include "libpal/hash/hash_algo.h"
#include "libpal/tframe/file_bcount.h"

namespace {

// Runs hash, byte-count and pattern-write jobs on local files and compares the results with
// independent ones: shell digest tools, totals counted directly from the pattern, and the raw
// bytes of the file. Each job is set up by an init call and then driven range by range with
// explicit offsets. Hash and count calls also return their progress as text, which a job on a
// newly opened device can take over to continue. The pattern job writes to the device, so its
// tests check the bytes around the range as well, or the file behind a cipher.
class Jobs : public BlockTest {};

// The 64 hex digits give a 32-byte key.
#define CIPHER_QUERY "?alg=aes&key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"

// First word of a shell command's output ("md5sum f" -> the digest).
std::string run(const std::string& cmd) {
    std::string out;
    // popen hands the command to a shell, which is what lets callers pass a pipeline such as "tail
    // ... | md5sum".
    FILE* p = ::popen(cmd.c_str(), "r");
    // An empty result cannot equal a real digest, so a command that did not start fails the
    // caller's comparison.
    if (p == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    (void)::pclose(p);
    return out.substr(0, out.find_first_of(" \n"));
}

std::string hex(const std::vector<uint8_t>& v) {
    std::string s;
    // Two digits and the terminator that snprintf adds.
    char b[3];
    for (uint8_t c : v) {
        std::snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

// The digest of one algorithm of the device's hash job, in hexadecimal.
std::string digest(dev* d, uint32_t bit) {
    std::vector<uint8_t> out(64);
    int n = bd_hash_get(d, bit, out);
    // This has to be an EXPECT, because ASSERT can only be used in functions that return void.
    EXPECT_GT(n, 0) << hash_algo_find(bit)->name << ": " << bd_last_error(d);
    // The answer is the digest's length, or negative on failure. A failure becomes an empty
    // string, so the caller's comparison fails too, instead of matching leftover zeros.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return hex(out);
}

// Hashes [from, to) of the device's data in calls of `step` bytes, each
// answering its whole length. The state text after the last call.
std::string hash_range(dev* d, int64_t from, int64_t to, int64_t step) {
    std::string text(16384, '\0');
    for (int64_t off = from; off < to; off += step) {
        // The last call is cut to what remains: 300001 bytes in steps of 131072 give two full
        // calls and one of 37857.
        const int64_t len = std::min(step, to - off);
        EXPECT_EQ(bd_hash_cal(d, off, len, text), len) << off << ": " << bd_last_error(d);
    }
    // Going through c_str() cuts the text at its first null and drops the unused rest of the
    // buffer.
    return text.c_str();
}

struct Tool {
    uint32_t bit;
    const char* cmd;
};
constexpr Tool kTools[] = {
    {HASH_MD5, "md5sum"}, {HASH_SHA1, "sha1sum"}, {HASH_SHA256, "sha256sum"}, {HASH_SHA512, "sha512sum"}};
// Keep this in step with kTools: a tool whose bit is not in the job would have no digest to
// compare.
constexpr uint32_t kToolAlgos = HASH_MD5 | HASH_SHA1 | HASH_SHA256 | HASH_SHA512;

}  // namespace

TEST_F(Jobs, DigestsEqualTheSystemToolsWholeAndThroughAWindow) {
    const int64_t size = 300001;  // not a multiple of the block length
    std::string img = make_file("a.img", size);
    struct Case {
        const char* what;
        std::string name;
        std::string oracle_input;  // shell text that produces the bytes the device holds
        int64_t len;
    };
    // tail counts bytes from 1, so "+4097" skips 4096 bytes, just as eight sectors of 512 do.
    const Case cases[] = {
        {"whole file", img, "cat " + img, size},
        {"window from sector 8", img + "?sector_off=8", "tail -c +4097 " + img, size - 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev* d = open(c.name);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(bd_hash_init(d, {.algos = kToolAlgos, .block_len = 65536}), 0) << bd_last_error(d);
        // Offsets are relative to the window, so both cases start at 0. Each full call spans two
        // blocks of 65536.
        std::string state = hash_range(d, 0, c.len, 131072);
        EXPECT_FALSE(state.empty());
        for (const Tool& t : kTools) {
            SCOPED_TRACE(t.cmd);
            EXPECT_EQ(digest(d, t.bit), run(c.oracle_input + " | " + t.cmd));
        }
    }
}

TEST_F(Jobs, StateTextContinuesOnAReopenedDevice) {
    const int64_t size = 262144 + 777;
    std::string img = make_file("a.img", size);
    const int64_t half = 131072;
    std::string state;
    {
        // The inner scope closes this device before the next one opens, so nothing but the state
        // text carries over.
        dev_ptr d(bd_open2s(img.c_str(), BD_O_RDONLY, nullptr, nullptr));
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(bd_hash_init(d.get(), {.algos = HASH_MD5 | HASH_SHA256, .block_len = 32768}), 0);
        state = hash_range(d.get(), 0, half, 65536);
    }
    ASSERT_FALSE(state.empty());
    dev* d = open(img);
    ASSERT_NE(d, nullptr);
    // The second job names the same algorithms and block length as the one that produced the
    // state. The request holds only a pointer, so the string must outlive the init call.
    bd_hash_req req{.algos = HASH_MD5 | HASH_SHA256, .block_len = 32768, .saved_state = state.c_str()};
    ASSERT_EQ(bd_hash_init(d, req), 0) << bd_last_error(d);
    (void)hash_range(d, half, size, 65536);
    EXPECT_EQ(digest(d, HASH_MD5), run("md5sum " + img));
    EXPECT_EQ(digest(d, HASH_SHA256), run("sha256sum " + img));
}

TEST_F(Jobs, BlockDigestsDoNotDependOnThePool) {
    const int64_t size = 100000;
    std::string img = make_file("a.img", size);
    dev* d = open(img);
    ASSERT_NE(d, nullptr);
    // Nothing to fetch into: answered before any job exists.
    EXPECT_EQ(bd_hash_bs_get(d, {}), 0);

    struct Result {
        std::vector<std::string> digests;
        std::string blocks;
    };
    auto run_mode = [&](uint8_t use_pool) {
        Result r;
        // Both modes run on the same device, so this init must also start the job over. Totals
        // left from the first run would make the second run's digests differ.
        EXPECT_EQ(bd_hash_init(d, {.algos = HASH_P, .block_len = 4096, .use_pool = use_pool}), 0) << bd_last_error(d);
        (void)hash_range(d, 0, size, 32768);
        for (const hash_algo_info& a : hash_algos())
            if (a.is_p()) r.digests.push_back(digest(d, a.bit));
        // An empty destination is still answered with 0 now that a job exists and has block
        // digests to give.
        EXPECT_EQ(bd_hash_bs_get(d, {}), 0);
        std::string blocks(65536, '\0');
        EXPECT_EQ(bd_hash_bs_get(d, blocks), 0) << bd_last_error(d);
        r.blocks = blocks.c_str();
        return r;
    };
    Result pooled = run_mode(1);
    Result single = run_mode(0);
    EXPECT_EQ(pooled.digests, single.digests);
    EXPECT_EQ(pooled.blocks, single.blocks);
    // The last call covered bytes 98304..99999: one block per "p" line.
    EXPECT_NE(pooled.blocks.find("pmd5 "), std::string::npos) << pooled.blocks;
}

TEST_F(Jobs, CountTotalsContinueOnAReopenedDevice) {
    const int64_t size = 150000;
    std::string img = make_file("a.img", size);
    // The reference is counted in one pass over the pattern, without a device.
    bcount_totals want{};
    bcount_add(pattern(0, size), want);
    // The first device counts bytes 0 to 79999 in two calls, the second the other 70000 in calls
    // of 40000 and 30000. A step is not a multiple of the 16384-byte block, so calls also end
    // inside a block.
    const int64_t step = 40000, split = 80000;
    for (uint8_t use_pool : {1, 0}) {
        SCOPED_TRACE(use_pool ? "pool" : "single thread");
        std::string text(8192, '\0');
        {
            dev_ptr d(bd_open2s(img.c_str(), BD_O_RDONLY, nullptr, nullptr));
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(bd_count_init(d.get(), {.block_len = 16384, .use_pool = use_pool}), 0);
            for (int64_t off = 0; off < split; off += step) ASSERT_EQ(bd_count_cal(d.get(), off, step, text), step);
        }
        // A copy is needed: saved_totals is a pointer, and the later calls write their own totals
        // into text.
        std::string saved = text.c_str();
        dev* d = open(img);
        ASSERT_NE(d, nullptr);
        bd_count_req req{.block_len = 16384, .use_pool = use_pool, .saved_totals = saved.c_str()};
        ASSERT_EQ(bd_count_init(d, req), 0) << bd_last_error(d);
        // The last call runs past the end of the file and answers what it found.
        for (int64_t off = split; off < size; off += step)
            ASSERT_EQ(bd_count_cal(d, off, step, text), std::min(step, size - off)) << off << ": " << bd_last_error(d);
        bcount_totals got{};
        // The text after the last call covers the whole file, including the part counted before
        // the reopen.
        ASSERT_TRUE(bcount_parse(text.c_str(), got)) << text.c_str();
        EXPECT_EQ(got, want);
    }
}

TEST_F(Jobs, RangesNeedAnExplicitOffsetAndAnInitialisedJob) {
    std::string img = make_file("a.img", 8192);
    dev* d = open(img, BD_O_RDWR);
    ASSERT_NE(d, nullptr);
    std::string text(8192, '\0');

    // Before any init: the call order is wrong, nothing is read.
    EXPECT_EQ(bd_hash_cal(d, 0, 4096, text), -1);
    EXPECT_EQ(bd_last_errno(d), -22);
    EXPECT_EQ(bd_count_cal(d, 0, 4096, text), -1);
    EXPECT_EQ(bd_last_errno(d), -22);
    EXPECT_EQ(bd_pwritex(d, 0, 4096, 0), -1);
    EXPECT_EQ(bd_last_errno(d), -22);

    // All three jobs are set up first, so the refusals below can only come from the offset. Plain
    // reads take -1 as the current position, but these calls do not.
    ASSERT_EQ(bd_hash_init(d, {.algos = HASH_MD5, .block_len = 4096}), 0);
    ASSERT_EQ(bd_count_init(d, {.block_len = 4096}), 0);
    ASSERT_EQ(bd_pwritex_init(d, 0, 4096), 0);
    EXPECT_EQ(bd_hash_cal(d, -1, 4096, text), -1);
    EXPECT_EQ(bd_last_errno(d), -2);
    EXPECT_STREQ(bd_last_error(d), "Invalid parameter.");
    EXPECT_EQ(bd_count_cal(d, -1, 4096, text), -1);
    EXPECT_STREQ(bd_last_error(d), "Invalid parameter.");
    EXPECT_EQ(bd_pwritex(d, 0, 4096, -1), -1);
    EXPECT_STREQ(bd_last_error(d), "Invalid parameter.");

    // An algorithm the job does not compute has no digest.
    std::vector<uint8_t> out(64);
    EXPECT_EQ(bd_hash_get(d, HASH_SHA1, out), -1);
    // Nothing was written by the refused calls.
    EXPECT_EQ(file_bytes(img), pattern(0, 8192));
}

TEST_F(Jobs, WipeWritesThePatternOverTheRangeOnly) {
    const int64_t size = 65536, off = 8192, piece = 4096;
    // 13288 bytes, which fill 8192 to 21479 of the file.
    const int64_t len = 3 * piece + 1000;  // a short last piece
    struct Case {
        int32_t fill;
    };
    // Fills up to 0xff repeat that one byte, while 0x100 asks for data that differs from piece to
    // piece.
    for (Case c : {Case{0x00}, Case{0xff}, Case{0x100}}) {
        SCOPED_TRACE(c.fill);
        // Each fill needs the original pattern back, since the bytes around the range are compared
        // with it.
        std::string img = make_file("w.img", size);
        {
            dev_ptr d(bd_open2s(img.c_str(), BD_O_RDWR, nullptr, nullptr));
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(bd_pwritex_init(d.get(), c.fill, piece), 0) << bd_last_error(d.get());
            ASSERT_EQ(bd_pwritex(d.get(), 7, len, off), len) << bd_last_error(d.get());
        }
        std::vector<unsigned char> got = file_bytes(img);
        ASSERT_EQ(static_cast<int64_t>(got.size()), size);
        // Bytes before and after the range must still be the original pattern, so a write that
        // starts early or runs over at the short last piece is caught.
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + off, pattern(0, off).begin()));
        EXPECT_TRUE(std::equal(got.begin() + off + len, got.end(), pattern(off + len, size - off - len).begin()));
        // Valid for pieces 0 to 2 only: piece 3 has just 1000 written bytes, and the rest of it
        // lies outside the range.
        auto at = [&](int64_t i) { return std::vector<unsigned char>(got.begin() + off + i * piece,
                                                                     got.begin() + off + (i + 1) * piece); };
        if (c.fill < 0x100) {
            EXPECT_EQ(std::vector<unsigned char>(got.begin() + off, got.begin() + off + len),
                      std::vector<unsigned char>(len, static_cast<unsigned char>(c.fill)));
        } else {
            // All three pairs are compared, since one buffer used again for a later piece would
            // otherwise go unnoticed.
            EXPECT_NE(at(0), at(1));
            EXPECT_NE(at(1), at(2));
            EXPECT_NE(at(0), at(2));
            EXPECT_NE(at(0), pattern(off, piece));
            EXPECT_NE(at(0), std::vector<unsigned char>(piece, 0));
        }
    }
}

TEST_F(Jobs, PatternSetUpRefusesValuesItCannotWrite) {
    std::string img = make_file("a.img", 8192);
    dev* d = open(img, BD_O_RDWR);
    ASSERT_NE(d, nullptr);
    struct Case {
        int32_t fill;
        int64_t buf_len;
        const char* names;  // the value named in the message
        const char* limit;  // and the limit it breaks
    };
    // The fills sit just outside both ends of the accepted range: 0x101 is 257, one above 256, and
    // -1 is one below 0. The lengths cover zero and a negative value.
    const Case cases[] = {{0x101, 4096, "257", "0-256"},
                          {-1, 4096, "-1", "0-256"},
                          {0, 0, "0", "more than 0"},
                          {0, -512, "-512", "more than 0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        // The message must name both the refused value and the limit it breaks.
        EXPECT_EQ(bd_pwritex_init(d, c.fill, c.buf_len), -1);
        EXPECT_EQ(bd_last_errno(d), -2);
        EXPECT_NE(std::string(bd_last_error(d)).find(c.names), std::string::npos) << bd_last_error(d);
        EXPECT_NE(std::string(bd_last_error(d)).find(c.limit), std::string::npos) << bd_last_error(d);
        // The layer's own control call refuses it as well.
        bd_pwritex_init_args a{c.fill, c.buf_len};
        EXPECT_EQ(bd_ioctl(d, BLOCK_PWRITEX_INIT, &a, sizeof a), -1);
        EXPECT_EQ(bd_last_errno(d), -2);
    }
    // Refused set-ups must leave the file untouched.
    EXPECT_EQ(file_bytes(img), pattern(0, 8192));
}

TEST_F(Jobs, PatternThroughACipherDecryptsBackToThePattern) {
    const int64_t size = 65536, off = 4096, piece = 4096, len = 4 * piece;
    for (int32_t fill : {0x00, 0xa5}) {
        SCOPED_TRACE(fill);
        std::string img = make_file("c.img", size);
        dev* d = open(img + CIPHER_QUERY, BD_O_RDWR);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(bd_pwritex_init(d, fill, piece), 0) << bd_last_error(d);
        ASSERT_EQ(bd_pwritex(d, 0, len, off), len) << bd_last_error(d);
        // Every piece, not only the first, holds the pattern once deciphered.
        EXPECT_EQ(read(d, len, off), std::vector<unsigned char>(len, static_cast<unsigned char>(fill)));
        // On disk it is ciphertext.
        std::vector<unsigned char> raw = file_bytes(img);
        EXPECT_NE(std::vector<unsigned char>(raw.begin() + off, raw.begin() + off + piece),
                  std::vector<unsigned char>(piece, static_cast<unsigned char>(fill)));
        // Closes the device before the next fill makes the file again under the same name.
        devs_.clear();
    }
}
