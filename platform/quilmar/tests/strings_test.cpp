/* Bounded copies, the bounds-checked calls (sscanf_s among them), the environment and error texts. */
#include "quilmar.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// Checks the layer's string helpers through tables of inputs and expected results, with a few
// direct calls where one result feeds the next. Buffers are often filled with a marker byte or
// sized to the exact edge, so that a write past the limit or a missing terminator shows up. The
// functions differ in what they leave when text does not fit: some cut it, some empty the
// destination, and the tests pin down which does what, along with the return value that tells the
// caller.
TEST(Strendcpy, ReturnsTextEndOrBufferEndOnOverflow)
{
    // size counts the terminator: 8 bytes hold 7 characters, so "abcdefgh" is cut to "abcdefg" and
    // reported as overflow. With size 1 only the empty text fits.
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
        // The marker fills all 16 bytes, more than the largest size used, so buf[c.size] is a byte
        // of the array that the copy must not touch.
        memset(buf, 'x', sizeof buf);
        char *end = buf + c.size;
        char *r = strendcpy(buf, c.src, end);
        EXPECT_STREQ(buf, c.text) << c.src;
        EXPECT_EQ(r == end, c.overflow) << c.src;
        if (!c.overflow) {
            // On success the result points at the terminator, so another append can go on from
            // there.
            EXPECT_EQ(r, buf + strlen(c.text));
        }
        EXPECT_EQ(buf[c.size], 'x') << "wrote past the end for " << c.src;
    }
}

TEST(PathAppend, PutsExactlyOneSeparatorBetweenParts)
{
    // Separators on both sides of the joint shrink to one, and a trailing backslash counts as one
    // too. An empty path gets none, which keeps "b" relative, and a slash at the end of the part
    // is kept.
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
    // "/abc/defg" needs 10 bytes with its terminator. The text is cut to 7 characters and still
    // terminated.
    EXPECT_EQ(pathAppend(buf, "defg", buf + sizeof buf), buf + sizeof buf);
    EXPECT_EQ(strlen(buf), 7u);
    char fits[9] = "/abc";
    // "/abc/def" fills all 9 bytes. The result is the terminator at index 8, not the buffer end at
    // 9, so an exact fit is told apart from an overflow.
    EXPECT_EQ(pathAppend(fits, "def", fits + sizeof fits), fits + 8);
    EXPECT_STREQ(fits, "/abc/def");
}

// The calls build on each other: every check on buf and bytes depends on what the call before left
// there, so their order matters.
TEST(BoundsChecked, RefuseWhatDoesNotFitAndLeaveEmptyText)
{
    char buf[4];
    EXPECT_EQ(strncpy_s(buf, sizeof buf, "abc", 10), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_NE(strncpy_s(buf, sizeof buf, "abcd", 10), 0);
    EXPECT_STREQ(buf, "");
    // The count of 2 limits what is taken from the source, so a source longer than the buffer is
    // no error here.
    EXPECT_EQ(strncpy_s(buf, sizeof buf, "abcdef", 2), 0);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(strncat_s(buf, sizeof buf, "c", 5), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_NE(strncat_s(buf, sizeof buf, "d", 5), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(strnlen_s("abcdef", 3), 3u);
    EXPECT_EQ(strnlen_s(nullptr, 3), 0u);

    unsigned char bytes[4] = {1, 2, 3, 4};
    // Three bytes into a limit of two: the call fails and clears the destination within its limit,
    // leaving bytes[2] alone.
    EXPECT_NE(memcpy_s(bytes, 2, "xyz", 3), 0);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[2], 3) << "memcpy_s wrote past its limit";
    // Unlike memcpy_s, a refused memset_s still fills up to the limit: bytes[1] becomes 9 and
    // bytes[2] keeps its 3.
    EXPECT_NE(memset_s(bytes, 2, 9, 4), 0);
    EXPECT_EQ(bytes[1], 9);
    EXPECT_EQ(bytes[2], 3);

    char out[6];
    // Cut rather than emptied: the result is the full length of "ab-1234", 7, while 5 characters
    // and the terminator are stored. A result not below the size means the text was cut.
    EXPECT_EQ(snprintf_s(out, sizeof out, "%s-%d", "ab", 1234), 7);
    EXPECT_STREQ(out, "ab-12");

    char small[4];
    // Returns the length of the source, so 6 against a size of 4 tells the caller that text was
    // lost.
    EXPECT_EQ(qlStrlcpy(small, "abcdef", sizeof small), 6u);
    EXPECT_STREQ(small, "abc");
}

TEST(Errno, IsTheThreadsErrorNumberWithTargetTexts)
{
    // A number outside the system's own range, to show that it passes through errno unchanged.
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
    // "File exists" is cut to the 4 characters that fit, and the nonzero result reports the cut.
    EXPECT_NE(strerror_s(tiny, sizeof tiny, EEXIST), 0);
    EXPECT_STREQ(tiny, "File");
}

TEST(Getgenv, CopiesValueOrReportsUnsetAndTooLong)
{
    setenv("QL_TEST_VAR", "hello", 1);
    unsetenv("QL_TEST_UNSET");
    char buf[6];
    // Starts at a value no case expects, so that a length never written would be noticed.
    size_t len = 99;
    EXPECT_EQ(getgenv_s(&len, buf, sizeof buf, "QL_TEST_VAR"), 0);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(len, 5u);

    // buf still holds "hello" here, so the empty text proves that the failed call cleared it.
    EXPECT_NE(getgenv_s(&len, buf, sizeof buf, "QL_TEST_UNSET"), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(buf, "");

    char small[5];
    // The value needs 6 bytes with its terminator. The text is emptied, yet len gives the real
    // length, from which a caller can size a second try.
    EXPECT_NE(getgenv_s(&len, small, sizeof small, "QL_TEST_VAR"), 0);
    EXPECT_EQ(len, 5u);
    EXPECT_STREQ(small, "");
}

/* sscanf_s: %s, %c and %[ take the destination's size and fail to match a field that does not fit,
 * leaving an empty text and never writing past the size; the other conversions are sscanf's. */
TEST(SscanfS, TextFieldsAreBoundedByTheSizeGiven)
{
    // Arrays of char follow one another without padding, so guard begins right at the byte after
    // text.
    struct Out {
        char text[8];
        char guard[4]; /* behind text: must stay untouched */
        char rest[8];
        int number;
        int count;
    };
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas capture nothing and reach their buffers through
        // o. Sizes are passed as rsize_t on purpose: a bare int among variable arguments would be
        // read with the wrong width.
        int (*scan)(Out &o);
        // The number of fields stored, with %n not counted. A field that does not fit or match
        // ends the scan, giving 0 if it was the first. EOF stands for input that ends before any
        // conversion and for refused arguments, and then text stays untouched.
        int result;
        // Written with the s suffix because the text holds zero bytes, at which a plain literal
        // would end. "hello\0QQ" is the word, its terminator and two untouched bytes; "\0QQQQQQQ"
        // means that only the first byte was written.
        std::string text; /* the 8 bytes of text afterwards (empty: not checked) */
        int number;       /* -1: not checked */
    } cases[] = {
        {"%s fits", [](Out &o) { return sscanf_s("hello", "%s", o.text, sizeof o.text); }, 1, "hello\0QQ"s, -1},
        {"%s of 7 characters fills 8 bytes",
         [](Out &o) { return sscanf_s("abcdefg", "%s", o.text, sizeof o.text); }, 1, "abcdefg\0"s, -1},
        {"%s of 8 characters has no room for its terminator",
         [](Out &o) { return sscanf_s("abcdefgh", "%s", o.text, sizeof o.text); }, 0, "\0QQQQQQQ"s, -1},
        {"%s far too long", [](Out &o) { return sscanf_s("abcdefghijklmnop", "%s", o.text, sizeof o.text); }, 0,
         "\0QQQQQQQ"s, -1},
        {"a smaller size than the buffer counts",
         [](Out &o) { return sscanf_s("abcd", "%s", o.text, static_cast<rsize_t>(4)); }, 0, "\0QQQQQQQ"s, -1},
        {"a width cuts the field before the size matters",
         [](Out &o) { return sscanf_s("abcdefghij", "%3s%s", o.text, sizeof o.text, o.rest, sizeof o.rest); }, 2,
         "abc\0QQQQ"s, -1},
        {"%c takes one character without terminator",
         [](Out &o) { return sscanf_s("xyz", "%c", o.text, static_cast<rsize_t>(1)); }, 1, "xQQQQQQQ"s, -1},
        {"%3c into two characters", [](Out &o) { return sscanf_s("xyz", "%3c", o.text, static_cast<rsize_t>(2)); }, 0,
         "\0QQQQQQQ"s, -1},
        {"%4c with three characters left",
         [](Out &o) { return sscanf_s("xyz", "%4c", o.text, sizeof o.text); }, 0, "\0QQQQQQQ"s, -1},
        {"%[ with a range", [](Out &o) { return sscanf_s("abcabd", "%[a-c]", o.text, sizeof o.text); }, 1, "abcab\0QQ"s,
         -1},
        {"%[ too long", [](Out &o) { return sscanf_s("aaaaaaaaaa", "%[a]", o.text, sizeof o.text); }, 0, "\0QQQQQQQ"s, -1},
        {"%[^ then a number",
         [](Out &o) { return sscanf_s("key,42", "%[^,],%d", o.text, sizeof o.text, &o.number); }, 2, "key\0QQQQ"s, 42},
        {"%[ with ']' first", [](Out &o) { return sscanf_s("]x]y", "%[]x]", o.text, sizeof o.text); }, 1, "]x]\0QQQQ"s,
         -1},
        {"suppressed fields take no size",
         [](Out &o) { return sscanf_s("skip keep", "%*s %s", o.text, sizeof o.text); }, 1, "keep\0QQQ"s, -1},
        {"%n counts what was read",
         [](Out &o) { return sscanf_s("abc  7", "%s%n", o.text, sizeof o.text, &o.number); }, 1, "abc\0QQQQ"s, 3},
        {"%% and a number", [](Out &o) { return sscanf_s(" %5", "%%%d", &o.number); }, 1, "", 5},
        {"input ends after a conversion",
         [](Out &o) { return sscanf_s("12", "%d %s", &o.number, o.text, sizeof o.text); }, 1, "", 12},
        {"input ends before any conversion", [](Out &o) { return sscanf_s("   ", "%s", o.text, sizeof o.text); },
         EOF, "QQQQQQQQ"s, -1},
        {"a literal that does not match", [](Out &o) { return sscanf_s("b5", "a%d", &o.number); }, 0, "", -1},
        {"a number that is not one", [](Out &o) { return sscanf_s("abc", "%d", &o.number); }, 0, "", -1},
        {"a NULL destination", [](Out &) { return sscanf_s("abc", "%s", static_cast<char *>(nullptr), rsize_t{8}); },
         EOF, "QQQQQQQQ"s, -1},
        {"a size beyond RSIZE_MAX", [](Out &o) { return sscanf_s("abc", "%s", o.text, RSIZE_MAX + 1); }, EOF,
         "QQQQQQQQ"s, -1},
        {"a NULL text", [](Out &o) { return sscanf_s(nullptr, "%s", o.text, sizeof o.text); }, EOF, "QQQQQQQQ"s, -1},
    };
    for (const Case &c : cases) {
        Out o;
        memset(&o, 'Q', sizeof o);
        // The fill has put marker bytes into the number as well, so it is set to the value that a
        // failed conversion must leave.
        o.number = -1;
        EXPECT_EQ(c.scan(o), c.result) << c.what;
        if (!c.text.empty()) {
            // Compares all 8 bytes, not just the text up to its terminator, which also catches
            // writes beyond a size smaller than the buffer, such as 4.
            EXPECT_EQ(std::string(o.text, sizeof o.text), c.text) << c.what;
        }
        if (c.number != -1) {
            EXPECT_EQ(o.number, c.number) << c.what;
        }
        EXPECT_EQ(std::string(o.guard, sizeof o.guard), "QQQQ") << c.what << ": wrote past the size";
    }
}

} // namespace
