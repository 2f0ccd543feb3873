/*
 * Pins the exact text of sizes, rates, durations and remaining times with tables of input and
 * expected string, so a change in rounding or unit choice shows up here.
 */
#include "libdd/dd_format.h"

#include <gtest/gtest.h>

TEST(Format, SizeToHuman) {
    struct Case {
        int64_t value;
        const char* text;
    } cases[] = {
        {0, "0"},           {1023, "1023"},        {1024, "1.0K"},          {1536, "1.5K"},
        {1048576, "1.0M"},  {1048575, "1024.0K"},  {1073741824, "1.0G"},    {10485760, "10.0M"},
        {int64_t{5} << 40, "5.0T"},
    };
    for (const auto& c : cases) EXPECT_EQ(size_to_human(c.value), c.text) << c.value;
}

// Exactly 1024 still prints in bytes, and larger units carry more decimals: 2048000 / 1048576 =
// 1.953 gives "1.95MB/S".
TEST(Format, RateToText) {
    struct Case {
        double rate;
        const char* text;
    } cases[] = {
        {0, "0B/S"}, {1024, "1024B/S"}, {1536, "1.5KB/S"}, {2048000, "1.95MB/S"}, {2147483648.0, "2.000GB/S"},
    };
    for (const auto& c : cases) EXPECT_EQ(rate_to_text(c.rate), c.text) << c.rate;
}

// From one minute up to a day the seconds are dropped, so 125.7 gives "2 minutes".
TEST(Format, DurationToText) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0.5, "0.500 second"},  {5.25, "5.250 seconds"}, {59.9, "59.900 seconds"}, {60.0, "1 minute"},
        {125.7, "2 minutes"},   {3900, "1 hour 5 minutes"}, {90000, "1 day 1 hour 0.000 second"},
        {172800 + 7200, "2 days 2 hours 0.000 second"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_to_text(c.seconds), c.text) << c.seconds;
}

// Rounding comes before the split into fields, so 3599.5 carries to a full hour. Negative input
// counts as zero, and huge input stops at 1000000000 hours.
TEST(Format, EtaToText) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0:00:00"},        {-3, "0:00:00"},       {0.6, "0:00:01"},  {83, "0:01:23"},
        {3599.5, "1:00:00"},   {100000, "27:46:40"},  {1e300, "1000000000:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(eta_to_text(c.seconds), c.text) << c.seconds;
}
