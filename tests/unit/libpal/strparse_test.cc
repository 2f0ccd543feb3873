/*
 * Checks three text-to-number parsers against tables of input and expected result. Two read byte
 * sizes with multiplier suffixes: one answers 0 for text it cannot read, the other an empty
 * optional. The third reads a signed 32-bit integer and is checked on its return value and on what
 * it writes to stderr. Each test walks its table first, then tries inputs built or passed
 * separately, such as null or a string of the greatest accepted length.
 */
#include "libpal/string/strparse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

TEST(StrToSize, SuffixesAndRejections) {
    struct Case {
        const char* text;
        // A wanted 0 is ambiguous here, since "0" and a rejected text give the same answer. Suffix
        // factors multiply: "1bk" is 1 * 512 * 1024 = 524288. "16777216P" is 2^24 * 2^50 = 2^74,
        // too large for 64 bits, so it gives 0.
        uint64_t want;
    } cases[] = {
        {"0", 0},
        {"512", 512},
        {"1c", 1},
        {"3w", 6},
        {"2b", 1024},
        {"1k", 1024},
        {"1kB", 1000},
        {"1kD", 1000},
        {"1K", 1024},
        {"1KB", 1000},
        {"1KD", 1000},
        {"1M", 1048576},
        {"1MB", 1000000},
        {"1G", 1073741824},
        {"1GB", 1000000000},
        {"1T", 1099511627776ULL},
        {"1TB", 1000000000000ULL},
        {"1P", 1125899906842624ULL},
        {"1PB", 1000000000000000ULL},
        // Two suffix letters that are separate entries multiply.
        {"1bk", 512 * 1024},
        {"2kk", 2 * 1024 * 1024},
        // Fractions and exponents, truncated.
        {"1.5k", 1536},
        {"1.5b", 768},
        {"2.9", 2},
        {"1e3", 1000},
        {"1e3k", 1024000},
        // Digits only are exact beyond 2^53.
        {"9007199254740993", 9007199254740993ULL},
        {"18446744073709551615", 18446744073709551615ULL},
        // Rejections: 0.
        {"", 0},
        {" 1k", 0},
        {"\t1", 0},
        {"+1", 0},
        {"-1", 0},
        {"k", 0},
        {"kB", 0},
        {"1kBx", 0},
        {"1m", 0},  // lower-case m, g, t, p are not suffixes
        {"1g", 0},
        {"1Bk", 0},
        {"abc", 0},
        {".k", 0},
        {"x1", 0},
        {"18446744073709551616", 0},  // does not fit in 64 bits
        {"16777216P", 0},
        {"1e400", 0},
        {"1e30", 0},
    };
    // The quotes keep leading blanks and the empty text visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(str_to_size(c.text), c.want) << '"' << c.text << '"';
    EXPECT_EQ(str_to_size(nullptr), 0u);
    // Leading zeros fill the text to the limit without raising the value, so only the length can
    // cause a refusal. The closing 7 proves that the last character is still read.
    std::string limit(STR_SIZE_MAX_LEN, '0');
    limit.back() = '7';
    EXPECT_EQ(str_to_size(limit.c_str()), 7u);
    EXPECT_EQ(str_to_size((limit + "0").c_str()), 0u);  // one character too long
}

// The checked reading answers "no value" where str_to_size answers 0 for
// text it cannot read, and refuses what str_to_size would round or guess.
TEST(StrToSizeChecked, ExactValuesAndRefusals) {
    struct Case {
        const char* text;
        // An empty optional means refused, which keeps it apart from a real 0. "1.5k" is accepted
        // because 1.5 * 1024 is exactly 1536, while "16384P" is 2^14 * 2^50 = 2^64, one more than
        // UINT64_MAX.
        std::optional<uint64_t> want;
    } cases[] = {
        {"0", 0},
        {"512", 512},
        {"2b", 1024},
        {"1kB", 1000},
        {"1k", 1024},
        {"3M", 3 << 20},
        {"2kk", 2 * 1024 * 1024},
        {"1.5k", 1536},
        {"1.50k", 1536},  // trailing zeros of the fraction
        {"2.0", 2},
        {"0.5kB", 500},
        {"0.001MB", 1000},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"9007199254740993.0", 9007199254740993ULL},  // exact beyond 2^53
        {"16383.999999999999999999P", std::nullopt},  // not a whole number of bytes
        {"15.999999999999999999999P", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"1x", std::nullopt},
        {"1m", std::nullopt},
        {"k", std::nullopt},
        {"1e3", std::nullopt},
        {"1e30", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.", std::nullopt},
        {".5k", std::nullopt},
        {"1.3k", std::nullopt},  // 1331.2 bytes
        {"2.9", std::nullopt},
        {"1.2.3", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"16384P", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(str_to_size_checked(c.text), c.want) << '"' << c.text << '"';
    std::string limit(STR_SIZE_MAX_LEN, '0');
    limit.back() = '7';
    EXPECT_EQ(str_to_size_checked(limit), 7u);
    // Without the length limit this text would read as 70, so the refusal comes from its length
    // alone.
    EXPECT_EQ(str_to_size_checked(limit + "0"), std::nullopt);
}

TEST(StrAtoi, StrictnessAndLogLines) {
    struct Case {
        const char* text;
        int32_t want;
        // Matched as a substring, so the logger may put other text around it. The brackets hold
        // the input as given, blanks included.
        const char* log;  // expected log text, or "" for none
    } cases[] = {
        {"42", 42, ""},
        {"  -17\t", -17, ""},
        {"+8", 8, ""},
        {"2147483647", 2147483647, ""},
        {"-2147483648", INT32_MIN, ""},
        {"007", 7, ""},
        {"", 0, "null str []"},
        {"   ", 0, "null str [   ]"},
        {"12a", 0, "illegal char [12a]"},
        {"1 2", 0, "illegal char [1 2]"},
        {"-", 0, "illegal char [-]"},
        {"0x10", 0, "illegal char [0x10]"},
        {"2147483648", 0, "overflow [2147483648]"},
        {"-2147483649", 0, "overflow [-2147483649]"},
        {"99999999999999999999999", 0, "overflow [99999999999999999999999]"},
    };
    for (const auto& c : cases) {
        // Capture has to start before the call and be collected in the same pass, because
        // googletest allows only one stderr capture at a time.
        testing::internal::CaptureStderr();
        EXPECT_EQ(str_atoi(c.text), c.want) << c.text;
        std::string log = testing::internal::GetCapturedStderr();
        // An empty expectation needs its own branch: find("") succeeds on any string, so unwanted
        // output would go unnoticed.
        if (c.log[0] == '\0')
            EXPECT_EQ(log, "") << c.text;
        else
            EXPECT_NE(log.find(c.log), std::string::npos) << c.text << " -> " << log;
    }
    // Null is logged just like the empty text, with nothing between the brackets.
    testing::internal::CaptureStderr();
    EXPECT_EQ(str_atoi(nullptr), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("null str []"), std::string::npos);
}
