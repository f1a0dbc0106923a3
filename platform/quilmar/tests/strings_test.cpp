/* Bounded copies, the bounds-checked calls, the environment and error texts. */
#include "quilmar.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Strendcpy, ReturnsTextEndOrBufferEndOnOverflow)
{
    struct Case {
        const char *src;
        size_t size;
        const char *text;
        bool overflow;
    } cases[] = {
        {"abc", 8, "abc", false},
        {"abcdefg", 8, "abcdefg", false}, /* exactly fits with its NUL */
        {"abcdefgh", 8, "abcdefg", true},
        {"", 1, "", false},
        {"a", 1, "", true},
    };
    for (const Case &c : cases) {
        char buf[16];
        memset(buf, 'x', sizeof buf);
        char *end = buf + c.size;
        char *r = strendcpy(buf, c.src, end);
        EXPECT_STREQ(buf, c.text) << c.src;
        EXPECT_EQ(r == end, c.overflow) << c.src;
        if (!c.overflow) {
            EXPECT_EQ(r, buf + strlen(c.text));
        }
        EXPECT_EQ(buf[c.size], 'x') << "wrote past the end for " << c.src;
    }
}

TEST(PathAppend, PutsExactlyOneSeparatorBetweenParts)
{
    struct Case {
        const char *path;
        const char *part;
        const char *result;
    } cases[] = {
        {"/a", "b", "/a/b"},
        {"/a/", "b", "/a/b"},
        {"/a//", "//b", "/a/b"},
        {"/a\\", "b", "/a/b"},
        {"/", "b", "/b"},
        {"", "b", "b"},
        {"/a", "b/c/", "/a/b/c/"},
    };
    for (const Case &c : cases) {
        char buf[64];
        strcpy(buf, c.path);
        char *r = pathAppend(buf, c.part, buf + sizeof buf);
        EXPECT_STREQ(buf, c.result);
        EXPECT_EQ(r, buf + strlen(c.result));
    }
}

TEST(PathAppend, ReportsOverflowWithBufferEnd)
{
    char buf[8] = "/abc";
    EXPECT_EQ(pathAppend(buf, "defg", buf + sizeof buf), buf + sizeof buf);
    EXPECT_EQ(strlen(buf), 7u);
    char fits[9] = "/abc";
    EXPECT_EQ(pathAppend(fits, "def", fits + sizeof fits), fits + 8);
    EXPECT_STREQ(fits, "/abc/def");
}

TEST(BoundsChecked, RefuseWhatDoesNotFitAndLeaveEmptyText)
{
    char buf[4];
    EXPECT_EQ(strncpy_s(buf, sizeof buf, "abc", 10), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_NE(strncpy_s(buf, sizeof buf, "abcd", 10), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(strncpy_s(buf, sizeof buf, "abcdef", 2), 0);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(strncat_s(buf, sizeof buf, "c", 5), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_NE(strncat_s(buf, sizeof buf, "d", 5), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(strnlen_s("abcdef", 3), 3u);
    EXPECT_EQ(strnlen_s(nullptr, 3), 0u);

    unsigned char bytes[4] = {1, 2, 3, 4};
    EXPECT_NE(memcpy_s(bytes, 2, "xyz", 3), 0);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[2], 3) << "memcpy_s wrote past its limit";
    EXPECT_NE(memset_s(bytes, 2, 9, 4), 0);
    EXPECT_EQ(bytes[1], 9);
    EXPECT_EQ(bytes[2], 3);

    char out[6];
    EXPECT_EQ(snprintf_s(out, sizeof out, "%s-%d", "ab", 1234), 7);
    EXPECT_STREQ(out, "ab-12");

    char small[4];
    EXPECT_EQ(qlStrlcpy(small, "abcdef", sizeof small), 6u);
    EXPECT_STREQ(small, "abc");
}

TEST(Errno, IsTheThreadsErrorNumberWithTargetTexts)
{
    errnoSet(0xdf0001);
    EXPECT_EQ(errnoGet(), 0xdf0001);
    EXPECT_EQ(errno, 0xdf0001);

    struct Case {
        int number;
        const char *text;
    } cases[] = {
        {QMC_ENAMETOOLONG, "File name too long"},
        {QMC_ENOTSUP, "Operation not supported"},
        {QMC_EBADMSG, "Bad message"},
        {EEXIST, "File exists"},
        {123456, "Unknown error 123456"},
    };
    for (const Case &c : cases) {
        char buf[256];
        EXPECT_EQ(strerror_s(buf, sizeof buf, c.number), 0);
        EXPECT_STREQ(buf, c.text);
    }
    char tiny[5];
    EXPECT_NE(strerror_s(tiny, sizeof tiny, EEXIST), 0);
    EXPECT_STREQ(tiny, "File");
}

TEST(Getgenv, CopiesValueOrReportsUnsetAndTooLong)
{
    setenv("QL_TEST_VAR", "hello", 1);
    unsetenv("QL_TEST_UNSET");
    char buf[6];
    size_t len = 99;
    EXPECT_EQ(getgenv_s(&len, buf, sizeof buf, "QL_TEST_VAR"), 0);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(len, 5u);

    EXPECT_NE(getgenv_s(&len, buf, sizeof buf, "QL_TEST_UNSET"), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(buf, "");

    char small[5];
    EXPECT_NE(getgenv_s(&len, small, sizeof small, "QL_TEST_VAR"), 0);
    EXPECT_EQ(len, 5u);
    EXPECT_STREQ(small, "");
}

} // namespace
