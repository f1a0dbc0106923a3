/* Runtime utilities: error printer, signal and status names, hex text and the recursive delete. */
#include "qmcUtil.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "okaptest/wait_for.h"
#include "tar_fixture.h"

namespace {

using tartest::exists;
using tartest::sh;
using tartest::TempDir;
using tartest::writeFile;

// Runs qmcUtilShowErr under gtest's stdout capture and returns the text. gtest allows one stdout
// capture at a time, so don't call this between another CaptureStdout and its GetCapturedStdout.
std::string printed(int code)
{
    testing::internal::CaptureStdout();
    qmcUtilShowErr(code);
    return testing::internal::GetCapturedStdout();
}

TEST(ShowErr, PrintsTheFirstTableRowOrTheSystemText)
{
    // Several codes may share one text, as 3 and 0xb20004 do. A code without a row gets the
    // system's text, as 2 does, or the unknown form with the number in decimal: 0xdf001c is
    // 14614556. Code 0 prints nothing.
    struct Case {
        int code;
        const char *out;
    } cases[] = {
        {0, ""},
        {0xdf001f, "Error: The daemon is not running.\n"},
        {3, "Error: The process is not running.\n"},
        {0xb20004, "Error: The process is not running.\n"},
        {0xdf0001, "Error: File oci-layout not found.\n"},
        {19, "Error: Container does not exist.\n"},
        {17, "Error: Target file or directory already exists.\n"},
        {QMC_ENAMETOOLONG, "Error: File name too long.\n"},
        {2, "Error: No such file or directory.\n"},
        {0xdf001c, "Error: Unknown error 14614556.\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(printed(c.code), c.out) << std::hex << c.code;
}

TEST(ErrorMap, HasItsRowsInOrderWithoutGapsInTheModule)
{
    // The first, last and 22nd rows are pinned by index, so a row inserted, removed or moved ahead
    // of them shows up here.
    EXPECT_EQ(qmcUtilErrorMap[0].errCode, 0xdf0001);
    EXPECT_EQ(qmcUtilErrorMap[QMC_UTIL_ERROR_COUNT - 1].errCode, 0xdf001f);
    EXPECT_EQ(qmcUtilErrorMap[21].errCode, 19);
    for (const QMC_UTIL_ERROR &row : qmcUtilErrorMap) {
        ASSERT_NE(row.errMsg, nullptr);
        // A code carries its module in the upper bits and its number in the lower 16: 0xdf001f
        // splits into 0xdf and 0x1f.
        int code = row.errCode & 0xffff;
        if ((row.errCode >> 16) == QMC_ERR_MODULE) {
            // The unknown-error case of the ShowErr test needs 0x1c to stay without a row.
            EXPECT_FALSE(code >= 0x1c && code <= 0x1d) << std::hex << row.errCode;
        }
    }
}

TEST(SignalNo, LooksUpNamesWithoutPrefix)
{
    // The numbers are the runtime's own, not the build host's: USR1 is 30 here but 10 on Linux for
    // x86. Matching is exact and case-sensitive, and a prefix, trailing letters, an empty name or
    // null give -1.
    struct Case {
        const char *name;
        int signo;
    } cases[] = {
        {"TERM", 15}, {"RTMAX", 63}, {"HUP", 1}, {"USR1", 30}, {"RTMIN", 48}, {"SIGTERM", -1}, {"term", -1}, {"", -1},
        {"VTALRMXXXXX", -1}, {nullptr, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qmcUtilSignalNo(c.name), c.signo) << (c.name ? c.name : "NULL");
}

TEST(StateName, UnknownOutsideTheRange)
{
    // Ids on either side of the named range give a printable text, not null.
    EXPECT_STREQ(qmcUtilStateIdToString(0), "creating");
    EXPECT_STREQ(qmcUtilStateIdToString(2), "running");
    EXPECT_STREQ(qmcUtilStateIdToString(4), "unknown");
    EXPECT_STREQ(qmcUtilStateIdToString(-1), "unknown");
    EXPECT_STREQ(qmcUtilStateIdToString(5), "unknown");
}

TEST(BinToHex, WritesLowerCaseHexOrFailsWith22)
{
    const uint8_t in[] = {0x00, 0xab, 0xff};
    char out[8];
    // The filler makes a missing terminator visible; in a zeroed buffer the string comparison
    // would pass without one.
    memset(out, 'x', sizeof out);
    // Three bytes need 2 * 3 + 1 = 7 characters, so 7 is the smallest size that works and 6, in
    // the table below, must fail.
    ASSERT_EQ(qmcUtilBinToHex(out, 7, in, 3), OK);
    EXPECT_STREQ(out, "00abff");
    struct Case {
        char *out;
        size_t size;
        const uint8_t *in;
        size_t len;
    } bad[] = {{out, 6, in, 3}, {nullptr, 7, in, 3}, {out, 7, nullptr, 3}, {out, 0, in, 3}, {out, 7, in, 0}};
    for (const Case &c : bad) {
        // Cleared for each case, so an EINVAL left by the previous one can't satisfy the check.
        errnoSet(0);
        EXPECT_EQ(qmcUtilBinToHex(c.out, c.size, c.in, c.len), ERROR);
        EXPECT_EQ(errnoGet(), EINVAL);
    }
}

TEST(Xdelete, RemovesTreesFilesAndLinksButNeverWhatLinksPointTo)
{
    TempDir tmp;
    // The / operator binds tighter than +, so each path is joined to the temporary directory
    // before the command is put together.
    sh("mkdir -p '" + tmp / "t/a/b/c" + "' '" + tmp / "t/a/empty" + "' '" + tmp / "t/d" + "' '" + tmp / "target" + "'");
    writeFile(tmp / "t/a/f", "f");
    writeFile(tmp / "t/a/b/c/g", "g");
    writeFile(tmp / "t/top", "t");
    writeFile(tmp / "target/keep", "k");
    // A link inside the tree leads to a directory outside it. A delete that followed links would
    // take target/keep with it.
    ASSERT_EQ(symlink((tmp / "target").c_str(), (tmp / "t/a/link").c_str()), 0);
    ASSERT_EQ(qmcUtilXdelete((tmp / "t").c_str()), OK);
    EXPECT_FALSE(exists(tmp / "t"));
    EXPECT_TRUE(exists(tmp / "target/keep"));

    writeFile(tmp / "file", "x");
    EXPECT_EQ(qmcUtilXdelete((tmp / "file").c_str()), OK);
    EXPECT_FALSE(exists(tmp / "file"));
    // Here the link is the argument itself, which must be removed as a link and not entered as a
    // directory.
    ASSERT_EQ(symlink((tmp / "target").c_str(), (tmp / "toplink").c_str()), 0);
    EXPECT_EQ(qmcUtilXdelete((tmp / "toplink").c_str()), OK);
    EXPECT_TRUE(exists(tmp / "target/keep"));

    EXPECT_EQ(qmcUtilXdelete(nullptr), ERROR);
    EXPECT_EQ(errnoGet(), EINVAL);
    EXPECT_EQ(qmcUtilXdelete((tmp / "missing").c_str()), ERROR);
}

/* A utility that succeeds leaves the caller's error number as it was. */
TEST(Utilities, SuccessLeavesTheErrorNumberAsItWas)
{
    TempDir tmp;
    sh("mkdir -p '" + tmp / "t/a/b" + "' '" + tmp / "x" + "'");
    writeFile(tmp / "t/a/b/f", "f");
    tartest::Tar tar;
    // The size of 2 must match the length of "hi", because header() and data() don't check each
    // other.
    tar.header(tartest::Header("d/f", '0', 2, 0644, 1600000000)).data("hi");
    tar.end().save(tmp / "a.tar");
    // A value outside the usual errno range, so a call that sets the error number can't happen to
    // leave the same one.
    constexpr int kCallersNumber = 4242;
    const struct {
        const char *name;
        std::function<bool()> call;
    } calls[] = {
        {"qmcUtilXdelete", [&] { return qmcUtilXdelete((tmp / "t").c_str()) == OK; }},
        {"qmcUtilUntar", [&] { return qmcUtilUntar((tmp / "a.tar").c_str(), (tmp / "x").c_str()) == OK; }},
        {"qmcUtilShowErr", [] { return printed(0x2a) != ""; }},
    };
    // The number is set again before each call, so one that changes it doesn't spoil the check of
    // the next.
    for (const auto &c : calls) {
        errnoSet(kCallersNumber);
        EXPECT_TRUE(c.call()) << c.name << " failed: " << errnoGet();
        EXPECT_EQ(errnoGet(), kCallersNumber) << c.name;
    }
}

TEST(Xdelete, StopsOnAPathThatDoesNotFitInsteadOfLooping)
{
    TempDir tmp;
    std::string deep = tmp / "t";
    sh("mkdir '" + deep + "'");
    std::string rel;
    // Each name has 100 letters, well within the usual limit of 255 for one component. It is the
    // sum that is too long: 12 * 101 = 1212 characters below the starting directory.
    for (int i = 0; i < 12; i++)
        rel += "/" + std::string(100, 'd');
    sh("cd '" + deep + "' && mkdir -p '." + rel + "'");
    EXPECT_EQ(qmcUtilXdelete(deep.c_str()), ERROR);
    EXPECT_EQ(errnoGet(), QMC_ENAMETOOLONG);
}

} // namespace

namespace {

/* Standard input replaced by the slave side of a pseudo-terminal for one test. */
class PtyStdin : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        savedStdin_ = dup(STDIN_FILENO);
        ASSERT_EQ(dup2(slave_, STDIN_FILENO), STDIN_FILENO);
        // End of file is sticky in stdio, so a flag left by an earlier test would spoil reads from
        // the new terminal.
        clearerr(stdin);
    }
    void TearDown() override
    {
        // Standard input goes back to the saved descriptor before that copy and the terminal pair
        // are closed.
        dup2(savedStdin_, STDIN_FILENO);
        clearerr(stdin);
        close(savedStdin_);
        close(master_);
        close(slave_);
    }
    void type(const std::string &s) { ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // Asks through the slave descriptor. Terminal settings belong to the device, so a change made
    // through standard input is seen here too.
    bool echoOn()
    {
        struct termios t;
        tcgetattr(slave_, &t);
        return (t.c_lflag & ECHO) != 0;
    }
    int master_ = -1, slave_ = -1, savedStdin_ = -1;
};

TEST_F(PtyStdin, CredentialLineReadWithoutEchoAndOneLineEndDropped)
{
    struct Case {
        std::string typed;
        const char *cred;
    } cases[] = {{"secret\n", "secret"}, {"with-cr\r\n", "with-cr\r"}, {"\n", ""}};
    struct termios t;
    tcgetattr(slave_, &t);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL); /* keep the typed carriage return */
    // With ICRNL on, "\r\n" would arrive as two line ends, and the second would form an empty line
    // of its own.
    tcsetattr(slave_, TCSANOW, &t);
    for (const Case &c : cases) {
        /* Typed only once echo is off, as a user would after the prompt. */
        std::thread typist([&] {
            (void)okaptest::waitFor([&] { return !echoOn(); }, 5, std::chrono::milliseconds(1));
            // The result of the wait is ignored, so the line is typed even if echo stays on. The
            // read below then still ends, and the checks report the failure instead of the test
            // hanging.
            type(c.typed);
        });
        char buf[64];
        testing::internal::CaptureStdout();
        EXPECT_EQ(qmcUtilCredGetFromStdin(buf, sizeof buf, "Password: "), OK);
        // The thread holds references to this iteration's case, and destroying a joinable
        // std::thread ends the program, so the join comes before any check.
        typist.join();
        // The user's Enter isn't echoed, so the line end after the prompt has to come from the
        // function.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Password: \n");
        EXPECT_STREQ(buf, c.cred);
        EXPECT_TRUE(echoOn());
    }
    char out[256];
    // Echoed characters would be waiting on the master side. Non-blocking mode lets the read
    // return at once when there are none.
    fcntl(master_, F_SETFL, O_NONBLOCK);
    ssize_t n = read(master_, out, sizeof out);
    EXPECT_LE(n, 0) << "echoed: " << std::string(out, n > 0 ? n : 0);
}

TEST_F(PtyStdin, EndOfInputFailsAndRestoresEcho)
{
    type("\x04"); /* end of file at the start of a line */
    char buf[16];
    testing::internal::CaptureStdout();
    EXPECT_EQ(qmcUtilCredGetFromStdin(buf, sizeof buf, "P: "), ERROR);
    // The line end is written on this failure too, since the terminal was already in use for the
    // prompt.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "P: \n");
    EXPECT_TRUE(echoOn());
}

TEST(CredGet, RefusesStdinThatIsNoTerminal)
{
    int saved = dup(STDIN_FILENO);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    char buf[16];
    testing::internal::CaptureStdout();
    EXPECT_EQ(qmcUtilCredGetFromStdin(buf, sizeof buf, "P: "), ERROR);
    // The prompt appears even without a terminal, but no line end follows it, unlike in the
    // end-of-input case.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "P: ");
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(null);
}

} // namespace
