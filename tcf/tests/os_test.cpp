/* OS layer: number parsing and formatting (the listed examples and a round-trip property
 * against strtod), the bounded copy, socket error translation, files, identity. */
#include <algorithm>
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <unistd.h>

#include "errors.h"
#include "events.h"
#include "os.h"
#include "okaptest/fd_guard.h"

namespace {

// Returns a copy, so the local buffer does not outlive the call.
std::string fmt(double x) {
    char buf[40];
    format_double_buf(x, buf);
    return buf;
}

struct FormatCase {
    double value;
    const char * text;
};

// The text is a whole number with an optional power of ten and no decimal point: 3.14 becomes
// 314E-2, and the zeros of 100 move into the exponent as 1E2. Negative zero keeps its sign.
TEST(FormatDouble, ListedExamplesKeepTheirText) {
    const FormatCase cases[] = {
        {1, "1"},
        {0.5, "5E-1"},
        {1.5, "15E-1"},
        {100, "1E2"},
        {0.1, "1E-1"},
        {3.14, "314E-2"},
        {-2.5, "-25E-1"},
        {123456789, "123456789"},
        {1e21, "1E21"},
        {4.9406564584124654e-324, "4940656458412466E-339"},
        {0.0, "0"},
        {-0.0, "-0"},
    };
    for (const FormatCase & c : cases) EXPECT_EQ(fmt(c.value), c.text) << c.text;
}

// These values need all their digits. DBL_MAX has 17 of them, so its exponent of 308 drops by 16
// to 292 once the digits are written as a whole number.
TEST(FormatDouble, ValuesTheReductionGetsWrongFallBackToShortestDigits) {
    EXPECT_EQ(fmt(9007199254740994.0), "9007199254740994");
    EXPECT_EQ(fmt(9007199254740993.0), "9007199254740992"); /* 2^53 + 1 is stored as 2^53 */
    EXPECT_EQ(fmt(DBL_MAX), "17976931348623157E292");
}

struct ParseCase {
    const char * text;
    double value;
    // Leading blanks and the sign count as well: "  -2.5" uses 6. Text without a number uses 0, so
    // the end pointer stays at the start.
    size_t used; /* characters consumed */
};

// Covers the limits of the parser: overflow gives HUGE_VAL, underflow gives a signed zero, and an
// exponent of twenty digits must not wrap, so 0e99999999999999999999 stays 0. Long runs of leading
// zeros must not use up the precision of the digits after them.
TEST(ParseDouble, ExamplesAndEndPositions) {
    const ParseCase cases[] = {
        {"1e5", 100000, 3},
        {"0.000123", 0.000123, 8},
        {"1234567890123456789012345", 1234567890123456789012345.0, 25},
        {"12abc", 12, 2},
        {"  -2.5", -2.5, 6},
        {"+7", 7, 2},
        {"3E", 3, 2},       /* the E is consumed even without digits */
        {"3e+", 3, 3},
        {"1.7976931348623157e308", DBL_MAX, 22},
        {"4940656458412466E-339", 4.9406564584124654e-324, 21},
        {"1e400", HUGE_VAL, 5},
        {"-1e-400", -0.0, 7},
        {"0.1", 0.1, 3},
        {".5", 0.5, 2},
        {"5.", 5, 2},
        {"abc", 0, 0},
        {"", 0, 0},
        {"0e99999999999999999999", 0, 22},
        {"1e99999999999999999999", HUGE_VAL, 22},
        {"000000000000000000000000001.5e-1", 0.15, 32},
    };
    for (const ParseCase & c : cases) {
        char * end = nullptr;
        double x = parse_double(c.text, &end);
        EXPECT_EQ(x, c.value) << c.text;
        // Needed because -0.0 compares equal to 0.0, so the check above would miss a lost sign.
        EXPECT_EQ(std::signbit(x), std::signbit(c.value)) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
    }
}

// The fixed seed repeats the same values on each run. Random bit patterns reach the whole exponent
// range, including denormals; infinities and NaN are skipped.
TEST(ParseDouble, AgreesWithStrtodAndFormatReadsBack) {
    std::mt19937_64 rng(12345);
    std::uniform_int_distribution<int> digits(1, 19);
    std::uniform_int_distribution<int> exps(-340, 310);
    for (int i = 0; i < 200000; i++) {
        double x;
        uint64_t bits = rng();
        memcpy(&x, &bits, sizeof x);
        if (!std::isfinite(x)) continue;
        std::string text = fmt(x);
        char * end = nullptr;
        double back = parse_double(text.c_str(), &end);
        ASSERT_EQ(back, x) << text;
        ASSERT_EQ(*end, '\0') << text;
        // An independent reader of the same text: without it, matching errors in formatting and
        // parsing could cancel out.
        ASSERT_EQ(strtod(text.c_str(), nullptr), x) << text;
    }
    /* Decimal texts of random length and exponent parse as strtod does. */
    for (int i = 0; i < 100000; i++) {
        // One digit plus 1 to 19 more gives 2 to 20 digits. The point goes in at position 1 up to
        // the full length, so it may end the digits but does not start them.
        std::string text = std::to_string(rng() % 10);
        int n = digits(rng);
        for (int k = 0; k < n; k++) text += static_cast<char>('0' + rng() % 10);
        /* Characters, not literals: g++ 12 -O2 misreads inserting a literal as an overlapping copy. */
        if (rng() % 2) text.insert(1 + rng() % text.size(), 1, '.');
        text += 'e';
        // The exponent always has digits, because the two parsers differ on a bare E: for "3E"
        // parse_double consumes 2 characters and strtod only 1. The range -340 to 310 goes past
        // both ends of double.
        text += std::to_string(exps(rng));
        ASSERT_EQ(parse_double(text.c_str(), nullptr), strtod(text.c_str(), nullptr)) << text;
    }
}

// The result is the length of the source, not of the copy, so a value not below the buffer size
// means the text was cut: 5 for a buffer of 4, which holds "hel" and the terminator. With size 0
// nothing is written, not even a terminator.
TEST(CopyStringBounded, CutsAndReportsSourceLength) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(copy_string_bounded(buf, "hello", sizeof buf), 5u);
    EXPECT_STREQ(buf, "hel");
    char one[1] = {'x'};
    EXPECT_EQ(copy_string_bounded(one, "ab", 1), 2u);
    EXPECT_EQ(one[0], '\0');
    char none[1] = {'x'};
    EXPECT_EQ(copy_string_bounded(none, "ab", 0), 2u);
    EXPECT_EQ(none[0], 'x');
}

TEST(Sockets, FailuresCarryTheSocketErrorNumber) {
    okaptest::FdGuard fds;
    int s = fds.add(os_socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(s, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(os_bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // The bind asked for port 0, so the system chose one. The address is read back to give the
    // connect below a port that is bound but not listening.
    ASSERT_EQ(os_getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
    /* Nobody listens there: the connect is refused. */
    int c = fds.add(os_socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(os_connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), -1);
    EXPECT_EQ(errno, ERR_WIN32_BASE + OS_WSAECONNREFUSED);
    EXPECT_EQ(os_closesocket(fds.release(c)), 0);
    /* Receive on a socket that is not connected. */
    char byte = 1;
    EXPECT_EQ(os_recv(s, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ERR_WIN32_BASE + OS_WSAENOTCONN);
    EXPECT_EQ(os_closesocket(fds.release(s)), 0);
    // Closes the same number a second time. No descriptor may be opened between the two calls, or
    // the number could be in use again and the close would succeed.
    EXPECT_EQ(os_closesocket(s), -1);
    EXPECT_EQ(errno, ERR_WIN32_BASE + OS_WSAEBADF);
}

// ENOMEM has no socket number and comes back unchanged, while EPIPE is reported as a reset
// connection.
TEST(Sockets, ErrnoWithoutSocketNumberStaysPlain) {
    EXPECT_EQ(os_set_socket_error(ENOMEM), ENOMEM);
    EXPECT_EQ(os_set_socket_error(EPIPE), ERR_WIN32_BASE + OS_WSAECONNRESET);
}

TEST(Files, OpenRefusesInvalidUtf8AndPreadKeepsPosition) {
    // The name is refused before any lookup of the file matters: the error is about the encoding,
    // not about a missing file.
    EXPECT_EQ(os_open("/tmp/\xff\xfe", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ERR_WIN32_BASE + OS_ERROR_NO_UNICODE_TRANSLATION);
    char path[] = "/tmp/os_test_XXXXXX";
    int w = mkstemp(path);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, "abcdef", 6), 6);
    close(w);
    int fd = os_open(path, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    char buf[3] = {};
    ASSERT_EQ(read(fd, buf, 1), 1);
    // The first read leaves the position at 1, and "de" comes from offset 3. If os_pread moved the
    // position, the next read would give 'f' instead of 'b'.
    EXPECT_EQ(os_pread(fd, buf, 2, 3), 2);
    EXPECT_EQ(std::string(buf, 2), "de");
    ASSERT_EQ(read(fd, buf, 1), 1);
    EXPECT_EQ(buf[0], 'b');
    close(fd);
    unlink(path);
}

// The valid rows use sequences of one to four bytes. Among the invalid ones is a two-byte sequence
// cut after its first byte, where the check meets the terminator and has to stop.
TEST(Utf8, ValidityTable) {
    const struct {
        const char * text;
        int valid;
    } cases[] = {
        {"plain", 1}, {"\xc3\xa9", 1}, {"\xe2\x82\xac", 1}, {"\xf0\x9f\x98\x80", 1},
        {"\xc0\xaf", 0}, {"\xe0\x80\xaf", 0}, {"\xed\xa0\x80", 0}, {"\xf4\x90\x80\x80", 0},
        {"\xc3", 0}, {"\x80", 0},
    };
    for (const auto & c : cases) EXPECT_EQ(os_utf8_valid(c.text), c.valid) << c.text;
}

TEST(Identity, NamesAndUuid) {
    EXPECT_EQ(std::string(get_os_name()).rfind("Linux ", 0), 0u);
    const char * user = get_user_name();
    ASSERT_NE(user, nullptr);
    EXPECT_GT(strlen(user), 0u);
    std::string a = create_uuid_string();
    std::string b = create_uuid_string();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    // The groups of a UUID have 8, 4, 4, 4 and 12 characters, so index 8 + 1 + 4 + 1 = 14 is the
    // start of the third group, which holds the version.
    EXPECT_EQ(a[14], '1'); /* time-based version */
    for (char ch : a) EXPECT_TRUE(ch == '-' || isdigit(ch) || (ch >= 'a' && ch <= 'f'));
    // Linux allows 15 characters and a terminator for a thread name and refuses longer ones, so
    // success here means the name was cut first. The test's own thread keeps the new name.
    EXPECT_EQ(set_thread_name("A very long thread name"), 0);
    char name[32];
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "A very long thr");
}

TEST(Sleep, BelowOneMillisecondOnlyYields) {
    /* A real sleep of 999 us never returns sooner; a yield does, at least now and then even on a busy
     * machine. So the quickest of 200 calls tells the two apart without depending on the load. */
    long quickest = 1000000000L;
    for (int i = 0; i < 200; i++) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        os_usleep(999);
        clock_gettime(CLOCK_MONOTONIC, &b);
        // The nanosecond part may be negative and the seconds make up for it: from 1 s 999,900,000
        // ns to 2 s 100,000 ns is 1,000,000,000 - 999,800,000 = 200,000 ns.
        quickest = std::min(quickest, (b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec));
    }
    EXPECT_LT(quickest, 999000L);
}

} // namespace
