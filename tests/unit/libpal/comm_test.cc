/*
 * Checks the lookup of status texts, the error record and the conversion between errno values and
 * status codes, mostly with tables of inputs and expected results. The record tests fill a vperror
 * through VPERROR_SET and read it back through vperror_text or its fields. The errno tests share
 * the thread's errno, so each sets it right before the call that depends on it.
 */
#include "libpal/comm/comm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

TEST(StatusTable, LookupAndUnknownCodes) {
    struct Case {
        int code;
        const char* message;
    } cases[] = {
        {0, "Success."},
        {-2, "Invalid parameter."},
        {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
        {-902, "An account is restricted in a certain way."},
        {-15, "Invalid error code"},
        {-94, "Invalid error code"},
        {1, "Invalid error code"},
    };
    for (const auto& c : cases) EXPECT_STREQ(verr2str(c.code), c.message) << c.code;
}

TEST(ErrorRecord, SetTextAndCopy) {
    vperror e;
    // A null format leaves the message empty, and vperror_text then falls back to the status
    // table's text for the code.
    VPERROR_SET(&e, -102, nullptr);
    EXPECT_EQ(e.code, -102);
    EXPECT_EQ(e.message[0], '\0');
    EXPECT_STREQ(vperror_text(&e), "File not found.");
    EXPECT_STREQ(e.function, "TestBody");
    EXPECT_GT(e.line, 0u);

    VPERROR_SET(&e, -2, "bad %s=%d", "bs", 0);
    EXPECT_STREQ(vperror_text(&e), "bad bs=0");

    vperror copy;
    vperror_copy(&copy, &e);
    EXPECT_STREQ(copy.message, "bad bs=0");
    EXPECT_EQ(copy.code, -2);
    vperror_copy(&e, &e);  // self copy leaves it unchanged
    EXPECT_STREQ(e.message, "bad bs=0");

    VPERROR_SET(static_cast<vperror*>(nullptr), -2, "ignored");  // null record: no effect, no crash
}

TEST(ErrorRecord, LongMessageIsCutAt4095) {
    vperror e;
    std::string big(10000, 'x');
    VPERROR_SET(&e, -1, "%s", big.c_str());
    // The remaining byte of a 4096-byte message is the terminating zero.
    EXPECT_EQ(std::string(e.message).size(), 4095u);
}

TEST(ErrnoConversion, BothDirections) {
    struct Case {
        int os_errno;
        int code;
        int back;
    } cases[] = {
        {0, 0, 0},
        {ENODEV, -102, ENOENT},
        {ENOENT, -102, ENOENT},
        {EACCES, -38, EPERM},
        {EIO, -250, EIO},
        {ENXIO, -258, ENXIO},
        {ENOSPC, -152, ENOSPC},
        {ECONNREFUSED, -461, ECONNREFUSED},
        {ETOOMANYREFS, -459, ETOOMANYREFS},
        {EINPROGRESS, -436, EINPROGRESS},
        {EOPNOTSUPP, -37, EOPNOTSUPP},
        {ERANGE, -2, EINVAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_verr_get(c.os_errno), c.code) << c.os_errno;
        EXPECT_EQ(verr_2_posix(c.code), c.back) << c.code;
    }
    EXPECT_EQ(os_verr_get(99999), QZ_ERR_UNKNOWN_HOST_ERROR);
    EXPECT_EQ(verr_2_posix(-10), EPERM);
    EXPECT_EQ(verr_2_posix(-1), EPERM);
    verr_set_errno(-40);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(ErrnoText, OkForZeroAndStripped) {
    EXPECT_STREQ(os_errno_str(0), "ok");
    EXPECT_STREQ(os_errno_str(ENOENT), "No such file or directory");
    char buf[8];
    os_errno_str_buf(ENOENT, buf, sizeof buf);
    // Eight bytes hold seven characters and the terminating zero.
    EXPECT_STREQ(buf, "No such");
    errno = EACCES;
    EXPECT_STREQ(os_last_errno_str(), "Permission denied");
    EXPECT_EQ(errno, EACCES);
}
