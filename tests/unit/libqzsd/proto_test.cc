// Frames and attributes of the remote file service: the builder's layout
// and growth, the parser's checks on untrusted bytes, the reply rule and
// version numbers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpwd/pwd.h"
#include "libqzsd/qzsd_proto.h"

namespace {

// The children of a finished message, as a parser receives them.
std::vector<uint8_t> children(const msgbuf& m) {
    auto d = m.data();
    // The root's four-byte header is stripped because the parser walks attributes, not the table
    // around them. The result is a copy, so slots parsed from it point into this vector and not
    // into the message.
    return {d.begin() + 4, d.end()};
}

// One raw attribute: header word, then the given bytes.
std::vector<uint8_t> raw_attr(uint32_t header, std::vector<uint8_t> rest) {
    std::vector<uint8_t> a(4);
    // The header goes in unchecked, so its length field may disagree with the bytes that follow.
    // That is how the malformed cases are made, as the builder would not write them.
    qzsd_put_be32(a.data(), header);
    a.insert(a.end(), rest.begin(), rest.end());
    while (a.size() % 4) a.push_back(0);
    return a;
}

// The order here fixes the slot numbers: after a parse s[0] is errno, s[1] errno_str and s[2] len.
constexpr attr_policy kReply[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}, {"len", ATTR_INT32}};

TEST(QzsdProto, BuilderRoundTripsEveryType) {
    msgbuf m;
    m.reset();
    ASSERT_TRUE(m.put_int32("errno", -2));
    ASSERT_TRUE(m.put_string("errno_str", "no such file"));
    // 1 << 40 needs more than 32 bits and its low word is zero, so a value cut to 32 bits would
    // come back as 0.
    ASSERT_TRUE(m.put_int64("offset", int64_t{1} << 40));
    const uint8_t bin[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(m.put_binary("data", bin));
    ASSERT_TRUE(m.put_binary("empty", {}));
    EXPECT_EQ(m.data().size() % 4, 0u);
    EXPECT_EQ(attr_type(m.data().data()), ATTR_TABLE);

    const attr_policy pol[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}, {"offset", ATTR_INT64},
                               {"data", ATTR_BINARY}, {"empty", ATTR_BINARY}};
    const uint8_t* s[5];
    auto c = children(m);
    ASSERT_EQ(blobmsg_parse(pol, 5, s, c.data(), c.size()), 0);
    EXPECT_EQ(attr_get_i32(s[0]), -2);
    EXPECT_EQ(attr_get_str(s[1]), "no such file");
    EXPECT_EQ(attr_get_i64(s[2]), int64_t{1} << 40);
    // The length is that of the value alone: 5, although the message is padded to a multiple of
    // four.
    ASSERT_EQ(attr_value_len(s[3]), 5u);
    EXPECT_EQ(std::memcmp(attr_value(s[3]), bin, 5), 0);
    // An empty value is still present. A null slot means the attribute was not found, a length of
    // 0 that it was found with nothing in it.
    ASSERT_NE(s[4], nullptr);
    EXPECT_EQ(attr_value_len(s[4]), 0u);
}

TEST(QzsdProto, EmptyMessageIsTheRootAlone) {
    msgbuf m;
    m.reset();
    ASSERT_EQ(m.data().size(), 4u);
    // The length in a header counts the header's own four bytes, so a table without children says
    // 4 and not 0.
    EXPECT_EQ(qzsd_get_be32(m.data().data()), (uint32_t{ATTR_TABLE} << 24) | 4);
}

TEST(QzsdProto, BuilderGrowsInSteps) {
    // Growth is the shortage rounded up to a multiple of 256. A value of 245 bytes needs 257 in
    // all, one too many, and adds 256; a value of 544 needs 556, 300 too many, and adds 512.
    struct step {
        size_t value_len;  // binary value that makes the message need more room
        size_t growth;
    };
    // Root (4) + header (4) + name part of "d" (4) = 12 bytes before the value.
    for (step st : {step{256 - 12 + 1, 256}, step{256 - 12 + 300, 512}}) {
        msgbuf m;
        m.reset();
        ASSERT_EQ(m.capacity(), 256u);
        std::vector<uint8_t> v(st.value_len, 7);
        ASSERT_TRUE(m.put_binary("d", v));
        EXPECT_EQ(m.capacity(), 256u + st.growth) << st.value_len;
    }
}

TEST(QzsdProto, ReserveAndCommitShrinkTheMessage) {
    msgbuf m;
    m.reset();
    ASSERT_TRUE(m.put_int32("len", 10));
    auto room = m.reserve_binary("data", 100);
    ASSERT_EQ(room.size(), 100u);
    // The span is the message's own storage, so what is written here needs no further copy. Only
    // ten of the hundred reserved bytes are filled; the commit below gives back the other ninety.
    std::memset(room.data(), 0xAB, 10);
    m.commit_binary(10);
    const attr_policy pol[] = {{"len", ATTR_INT32}, {"data", ATTR_BINARY}};
    const uint8_t* s[2];
    auto c = children(m);
    ASSERT_EQ(blobmsg_parse(pol, 2, s, c.data(), c.size()), 0);
    ASSERT_EQ(attr_value_len(s[1]), 10u);
    EXPECT_EQ(attr_value(s[1])[9], 0xAB);
    // 4 + 16 + 24 = 44: the 22 bytes of "data" are padded to 24, and nothing of the unused
    // reservation remains.
    EXPECT_EQ(m.data().size(), 4u + 16u + qzsd_pad4(4 + 8 + 10));  // root, "len", "data"
}

TEST(QzsdProto, ParserRejectsInconsistentAttributes) {
    struct bad_case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // A header word has the name flag in its top bit, the type from bit 24 up and the length in
    // the low bits.
    const uint32_t named_i32 = 0x80000000u | (uint32_t{ATTR_INT32} << 24);
    const uint32_t named_str = 0x80000000u | (uint32_t{ATTR_STRING} << 24);
    const bad_case cases[] = {
        {"name not followed by a zero", raw_attr(named_i32 | 12, {0, 3, 'l', 'e', 'n', 'x', 0, 0, 0, 1})},
        {"int32 of 3 bytes", raw_attr(named_i32 | 11, {0, 3, 'l', 'e', 'n', 0, 0, 0, 1})},
        {"empty string value", raw_attr(named_str | 10, {0, 3, 'l', 'e', 'n', 0})},
        {"string without its zero", raw_attr(named_str | 11, {0, 3, 'l', 'e', 'n', 0, 'a'})},
        {"name longer than the attribute", raw_attr(named_i32 | 8, {0, 3, 'l', 'e'})},
        {"name ending at the attribute end", raw_attr(named_i32 | 9, {0, 3, 'l', 'e', 'n'})},
        {"type beyond the table", raw_attr(0x80000000u | (9u << 24) | 12, {0, 3, 'l', 'e', 'n', 0, 0, 0})},
    };
    // One policy serves cases of several types, so its type is left at 0 instead of naming one of
    // them.
    const attr_policy pol[] = {{"len", 0}};
    for (const auto& c : cases) {
        const uint8_t* s[1];
        // One bad attribute fails the whole parse. A cut-off end, tested next, merely stops it
        // with 0.
        EXPECT_EQ(blobmsg_parse(pol, 1, s, c.bytes.data(), c.bytes.size()), -1) << c.what;
    }
}

TEST(QzsdProto, ParserStopsAtTruncatedOrEmptyAttributes) {
    msgbuf m;
    m.reset();
    ASSERT_TRUE(m.put_int32("len", 5));
    auto c = children(m);
    const attr_policy pol[] = {{"len", ATTR_INT32}};
    // Left uninitialised: the null checks below hold only because the parser clears the slots
    // itself.
    const uint8_t* s[1];
    // One byte short: the attribute does not fit and is not read.
    ASSERT_EQ(blobmsg_parse(pol, 1, s, c.data(), c.size() - 1), 0);
    // Truncation is not reported by the return value, so a caller has to test each slot it needs
    // before reading it.
    EXPECT_EQ(s[0], nullptr);
    // A zero length ends the walk.
    std::vector<uint8_t> z(8, 0);
    // A walk that advanced by a length of 0 would never leave this attribute.
    ASSERT_EQ(blobmsg_parse(pol, 1, s, z.data(), z.size()), 0);
    EXPECT_EQ(s[0], nullptr);
    // Fewer than four bytes: nothing to read.
    ASSERT_EQ(blobmsg_parse(pol, 1, s, c.data(), 3), 0);
}

TEST(QzsdProto, FirstOccurrenceWinsAndWrongTypeIsIgnored) {
    msgbuf m;
    m.reset();
    ASSERT_TRUE(m.put_int32("errno", 0));
    ASSERT_TRUE(m.put_string("errno_str", ""));
    ASSERT_TRUE(m.put_int64("len", 99));  // wrong type: skipped
    ASSERT_TRUE(m.put_int32("len", 1));
    ASSERT_TRUE(m.put_int32("len", 2));
    auto c = children(m);
    const uint8_t* s[3];
    // The int64 99 does not occupy the slot, so the first int32, 1, takes it and the later 2 is
    // dropped.
    ASSERT_EQ(cli_blobmsg_parse(kReply, 3, s, c.data(), c.size()), 0);
    EXPECT_EQ(attr_get_i32(s[2]), 1);
}

TEST(QzsdProto, ReplyRule) {
    // The rule turns on errno: when it is nonzero the attributes after errno and errno_str may be
    // missing, when it is 0 they must be there.
    const uint8_t* s[3];
    {  // An error reply needs no command attributes.
        msgbuf m;
        m.reset();
        ASSERT_TRUE(m.put_int32("errno", -2));
        ASSERT_TRUE(m.put_string("errno_str", "gone"));
        auto c = children(m);
        EXPECT_EQ(cli_blobmsg_parse(kReply, 3, s, c.data(), c.size()), 0);
    }
    {  // A success reply without them is malformed.
        msgbuf m;
        m.reset();
        ASSERT_TRUE(m.put_int32("errno", 0));
        ASSERT_TRUE(m.put_string("errno_str", ""));
        auto c = children(m);
        EXPECT_EQ(cli_blobmsg_parse(kReply, 3, s, c.data(), c.size()), -1);
    }
    {  // No errno at all.
        msgbuf m;
        m.reset();
        // Having the command's own attribute does not help: without errno the outcome is unknown.
        ASSERT_TRUE(m.put_int32("len", 0));
        auto c = children(m);
        EXPECT_EQ(cli_blobmsg_parse(kReply, 3, s, c.data(), c.size()), -1);
    }
}

TEST(QzsdProto, RootHeaderChecks) {
    const uint32_t table = uint32_t{ATTR_TABLE} << 24;
    EXPECT_EQ(qzsd_root_check(table | 4, QZSD_ATTR_MAX), 4);
    // The result is the padded size: a length of 5 occupies 8 bytes.
    EXPECT_EQ(qzsd_root_check(table | 5, QZSD_ATTR_MAX), 8);
    EXPECT_EQ(qzsd_root_check(table | 3, QZSD_ATTR_MAX), -1);
    EXPECT_EQ(qzsd_root_check((uint32_t{ATTR_BINARY} << 24) | 8, QZSD_ATTR_MAX), -1);
    // The limit is the caller's, so a length that is fine under one limit fails under a smaller
    // one.
    EXPECT_EQ(qzsd_root_check(table | 4096, 1024), -1);
}

TEST(QzsdProto, VersionNumbers) {
    // Parts compare as numbers; as text "1.10.0" would sort before "1.9.9".
    EXPECT_GT(qzsd_version_num("1.10.0"), qzsd_version_num("1.9.9"));
    EXPECT_EQ(qzsd_version_num("1.6"), qzsd_version_num("1.6.0"));
    // 0 is also the answer for text that is no version, so a caller cannot tell the two apart.
    EXPECT_EQ(qzsd_version_num("0.9"), 0u);
    EXPECT_EQ(qzsd_version_num("1.2.3.4.5"), 0u);
    EXPECT_EQ(qzsd_version_num("x.1"), 0u);
    EXPECT_EQ(qzsd_version_num(""), 0u);
    // Each part has 16 bits, the major number on top, which lets plain integer comparison order
    // versions. The lowest 16 bits stay zero here.
    EXPECT_EQ(qzsd_version_num("1.6.4"), (uint64_t{1} << 48) | (uint64_t{6} << 32) | (uint64_t{4} << 16));
}

TEST(QzsdLogin, SecretsMatchTheirDefinitions) {
    // SHA-1("abc") = a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d.
    EXPECT_EQ(pwd_sha_digest("abc"), "{SHA}qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    // An empty password gives an empty string, not the digest of empty input.
    EXPECT_EQ(pwd_sha_digest(""), "");
    std::string k = pwd_login_key("u", "p", "c");
    // The key's value is not pinned, just its length, that equal input repeats it and that the
    // challenge enters into it.
    EXPECT_EQ(k.size(), 40u);
    EXPECT_EQ(k, pwd_login_key("u", "p", "c"));
    EXPECT_NE(k, pwd_login_key("u", "p", "d"));  // another challenge, another key
}

}  // namespace
