/* The credential prompt, driven through a pseudo-terminal: the prompt is shown, what the user types is
 * not echoed, one line is read without its line end, and echo is on again afterwards. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "okaptest/child_process.h"
#include "qmcMgrLib.h"

namespace {

/* What the child saw: the call's result, the credential, the echo flag afterwards, a second read. */
struct ChildReport {
    int status = -2;
    int echoAfter = -1;
    char cred[64] = {};
    char rest[64] = {};
};

struct Session {
    ChildReport report;
    std::string screen; /* everything the terminal showed */
};

/* Runs the prompt in a child on a new pseudo-terminal, types 'input' once the prompt is shown and
 * collects the screen until the child ends (bounded to 30 s). */
Session runPrompt(const std::string &input, size_t credSize)
{
    Session s;
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return s;
    int master = -1;
    pid_t parent = getpid();
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (!okaptest::bindToParent(parent))
            _exit(1);
        close(pipeFd[0]);
        ChildReport r;
        r.status = qmcMgrCredGetFromStdin(r.cred, credSize, "Password: ");
        struct termios t;
        r.echoAfter = tcgetattr(0, &t) == 0 ? ((t.c_lflag & ECHO) != 0) : -1;
        /* Whatever did not fit stays in the input for the next read. */
        if (r.status == OK && strlen(r.cred) + 1 == credSize && fgets(r.rest, sizeof r.rest, stdin) == nullptr)
            r.rest[0] = '\0';
        ssize_t n = write(pipeFd[1], &r, sizeof r);
        _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(pipeFd[1]);
    if (pid < 0)
        return s;
    okaptest::ChildProcess child;
    child.adopt(pid);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool typed = false;
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break; /* the child closed the terminal */
            s.screen.append(buf, static_cast<size_t>(n));
        }
        if (!typed && s.screen.find("Password: ") != std::string::npos) {
            /* The prompt is flushed before echo goes off: wait until the terminal says so. */
            struct termios t;
            int slaveEchoOff = 0;
            for (int i = 0; i < 2000 && !slaveEchoOff; i++) {
                if (tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO))
                    slaveEchoOff = 1;
                else
                    usleep(5000);
            }
            if (write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
                break;
            typed = true;
        }
    }
    child.stop(0, SIGKILL);
    if (read(pipeFd[0], &s.report, sizeof s.report) != static_cast<ssize_t>(sizeof s.report))
        s.report.status = -2;
    close(pipeFd[0]);
    close(master);
    return s;
}

TEST(CredentialPrompt, ReadsOneLineWithoutEchoAndRestoresEcho)
{
    struct Case {
        const char *what;
        std::string input;
        size_t size;
        int status;
        std::string cred;
        std::string rest;
    } cases[] = {
        {"plain line", "s3cret\n", 64, OK, "s3cret", ""},
        {"empty line", "\n", 64, OK, "", ""},
        /* Only one line-end character goes: the carriage return stays. The terminal's ICRNL would
         * turn it into a line feed, so it is typed as a literal (Ctrl-V). */
        {"carriage return kept", "ab\x16\r\n", 64, OK, "ab\r", ""},
        {"cut to the buffer", "abcdefghij\n", 5, OK, "abcd", "efghij\n"},
        {"end of input", "\x04", 64, ERROR, "", ""},
    };
    for (const Case &c : cases) {
        Session s = runPrompt(c.input, c.size);
        EXPECT_EQ(s.report.status, c.status) << c.what;
        EXPECT_EQ(std::string(s.report.cred), c.cred) << c.what;
        EXPECT_EQ(std::string(s.report.rest), c.rest) << c.what;
        EXPECT_EQ(s.report.echoAfter, 1) << c.what;
        /* The prompt, then only the new line the prompt prints itself: nothing typed was echoed. */
        EXPECT_EQ(s.screen, "Password: \r\n") << c.what;
    }
}

TEST(CredentialPrompt, FailsWithoutATerminalBeforeReadingAnything)
{
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    okaptest::ChildOptions how;
    how.out = okaptest::Stream::Null;
    okaptest::ChildProcess child;
    ASSERT_TRUE(child.run(
        [] {
            /* Standard input is a pipe holding a line: the terminal options cannot be read. */
            int in[2];
            if (pipe(in) != 0 || write(in[1], "line\n", 5) != 5)
                return 3;
            dup2(in[0], 0);
            char cred[16] = "untouched";
            STATUS st = qmcMgrCredGetFromStdin(cred, sizeof cred, "Password: ");
            char line[16] = {};
            bool lineLeft = fgets(line, sizeof line, stdin) != nullptr && std::string(line) == "line\n";
            return st == ERROR && std::string(cred) == "untouched" && lineLeft ? 0 : 1;
        },
        how));
    std::optional<int> status = child.wait(30);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    close(pipeFd[0]);
    close(pipeFd[1]);
}

} // namespace
