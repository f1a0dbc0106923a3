// Black-box tests of brelt's command line: options, their errors and exit statuses, the idle
// timer, signals, the process monitor, daemon mode and the log file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "brelt_fixture.h"
#include "okaptest/wait_for.h"

using namespace brelt_test;

namespace {

// Starts the built brelt as a child process and judges it from outside, by its exit status, its
// output and whether it answers a client. Commands that end by themselves mostly go through run,
// which collects both streams and the status. Most servers go through Process::start_server, which
// returns once the port line has been read, so signals and clients come after start-up. Each test
// starts its own processes, and port 0 in kLocal lets the system pick a free port, so servers do
// not compete for one.
const std::string kLocal = "TCP:127.0.0.1:0";

struct Outcome {
    // -1 when the process did not end in time, 128 plus the signal's number when a signal ended
    // it.
    int status;
    std::string out;
    std::string err;
};

// Reads before it waits, since a child that fills a pipe nobody reads would block and not exit. If
// the command does not end, the reads run into their limits and the status becomes -1.
Outcome run(const std::vector<std::string> & args, int timeout_ms = kWaitMs) {
    Process p;
    // EXPECT, because a failing ASSERT returns without a value and does not compile in a function
    // that returns one.
    EXPECT_TRUE(p.start(args));
    Outcome o;
    o.out = read_all(p.out(), timeout_ms);
    o.err = read_all(p.err(), 1000);
    o.status = p.wait_exit(timeout_ms);
    return o;
}

struct CliCase {
    std::vector<std::string> args;
    int status;
    const char * err_text; // expected on standard error ("" for nothing in particular)
    bool usage;            // the usage text follows
};

TEST(CommandLine, ErrorsAndImmediateExits) {
    const CliCase cases[] = {
        {{"-h"}, 0, "Usage: brelt [OPTION]...\n", true},
        {{"-c"}, 0, "SSL support not available\n", false},
        {{"-x"}, 1, "error: illegal option 'x'\n", true},
        {{"-vS"}, 1, "error: illegal option 'v'\n", true},
        {{"-fo,E"}, 1, "error: illegal option 'f'\n", true},
        {{"-s"}, 1, "error: no argument given to option 's'\n", false},
        {{"-I"}, 1, "error: no argument given to option 'I'\n", false},
        {{"-r"}, 1, "error: no argument given to option '-r'\n", false},
        {{"-r", "-x"}, 1, "error: option '-r' requires an argument\n", false},
        {{"-w", ""}, 1, "error: option '-w' requires an argument\n", false},
        {{"-f", "io"}, 1, "Cannot parse filter level: io\n", false},
        {{"-s", kLocal, "-l", "nosuch"}, 1, "Cannot parse log level: nosuch\n", false},
        {{"-s", kLocal, "-s", "localhost:1534"}, 1, "Cannot create listening port localhost:1534: ", false},
        {{"-s", "TCP:host;flag"}, 1, "Cannot create listening port TCP:host;flag: Invalid server URL", false},
    };
    for (const CliCase & c : cases) {
        Outcome o = run(c.args);
        std::string where = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(c.status, o.status) << where;
        EXPECT_NE(std::string::npos, o.err.find(c.err_text)) << where << ": " << o.err;
        // One line stands for the whole usage text. The comparison works both ways: a case with
        // usage false fails if the text is printed.
        EXPECT_EQ(c.usage, o.err.find("  -w <pid>         Exit if <pid> dies\n") != std::string::npos) << where;
    }
}

TEST(CommandLine, VersionLineWhenVIsLast) {
    for (const char * word : {"-v", "-Sv"}) {
        Outcome o = run({word});
        EXPECT_EQ(0, o.status) << word;
        // regex_match must cover all of standard output, so any further text fails the test.
        EXPECT_TRUE(std::regex_match(o.out, std::regex("Build Date=\\d\\d/\\d\\d/\\d{4}\\. Build SHA1=[0-9a-f]{40}\n")))
            << o.out;
    }
}

TEST(CommandLine, InteractiveModeIsOnlyWarnedAbout) {
    // The idle timer of one second ends the server, so that run reaches the end of its output.
    Outcome o = run({"-i", "-s", kLocal, "-I", "1"});
    EXPECT_EQ(0, o.status);
    EXPECT_NE(std::string::npos, o.err.find("Warning: This version does not support interactive mode.\n")) << o.err;
}

TEST(CommandLine, UsageListsLogModesWithValues) {
    Outcome o = run({"-h"});
    // The usage text goes to standard error even when -h asks for it and the status is 0.
    EXPECT_NE(std::string::npos, o.err.find("      tcflog       ")) << o.err;
    EXPECT_NE(std::string::npos, o.err.find("(0x400)\n"));
    EXPECT_NE(std::string::npos, o.err.find("                      -ft10,C,FileSystem,write\n"));
}

TEST(CommandLine, IdleTimerEndsTheServerWithStatusZero) {
    // "x" ends option parsing, so the -v after it is ignored; 0x1 is one second.
    Process p;
    // A -v taken as the last option would print the version and exit. No port line would come, and
    // start_server would return false.
    ASSERT_TRUE(p.start_server({"-I", "0x1", "x", "-v"}));
    EXPECT_EQ(0, p.wait_exit(8000));
}

TEST(CommandLine, IdleTimerWaitsForTheLastClient) {
    Process p;
    ASSERT_TRUE(p.start_server({"-I1"}));
    {
        // Its destructor closes the connection at the end of the block, and only then can the idle
        // time run out.
        Client c;
        ASSERT_FALSE(open_session(c, p.port).empty());
        /* Two and a half idle periods with the client connected: the server must not end in them. */
        EXPECT_EQ(-1, p.wait_exit(2500)) << "ended while a client was connected";
    }
    EXPECT_EQ(0, p.wait_exit(8000));
}

// A signal left to its default action would give 128 plus its number, 143 for SIGTERM, so 0 shows
// that the server ended in its own way.
TEST(CommandLine, SignalsEndTheLoopWithStatusZero) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        Process p;
        ASSERT_TRUE(p.start_server());
        p.signal(sig);
        EXPECT_EQ(0, p.wait_exit()) << sig;
    }
}

/* The thread of the process with the given name (not the main, dispatch thread). */
pid_t named_thread(pid_t pid, const std::string & name) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    pid_t found = 0;
    // Polls, because the thread may not have started or taken its name yet. Without a match the
    // result stays 0, which is no thread's id.
    okaptest::waitFor([&] {
        DIR * d = opendir(dir.c_str());
        if (d == nullptr) return false;
        while (dirent * e = readdir(d)) {
            // atoi gives 0 for "." and "..", which drops them along with the main thread, whose id
            // equals the process id.
            pid_t tid = atoi(e->d_name);
            if (tid <= 0 || tid == pid) continue;
            // If the thread has ended meanwhile, n stays empty. Linux keeps at most 15 characters
            // of a thread's name, so a longer name would not match.
            std::ifstream comm(dir + "/" + e->d_name + "/comm");
            std::string n;
            std::getline(comm, n);
            if (n == name) found = tid;
        }
        closedir(d);
        return found != 0;
    }, 1);
    return found;
}

TEST(CommandLine, AbortOnAnotherThreadStopsTheLoopQuietly) {
    for (int sig : {SIGABRT, SIGILL}) {
        Process p;
        ASSERT_TRUE(p.start_server());
        pid_t tid = named_thread(p.pid(), "Signal Thread");
        ASSERT_NE(0, tid);
        // tgkill delivers to this one thread; with a plain kill the kernel could pick the dispatch
        // thread, for which the outcome differs.
        ASSERT_EQ(0, syscall(SYS_tgkill, p.pid(), tid, sig));
        EXPECT_EQ(0, p.wait_exit()) << sig;
    }
}

TEST(CommandLine, AbortOnTheDispatchThreadEndsTheProcessBySignal) {
    Process p;
    ASSERT_TRUE(p.start_server());
    ASSERT_EQ(0, syscall(SYS_tgkill, p.pid(), p.pid(), SIGABRT));
    // SIGABRT is 6, so the expected value is 134.
    EXPECT_EQ(128 + SIGABRT, p.wait_exit());
}

TEST(CommandLine, MonitoredProcessEndsTheServer) {
    okaptest::ChildProcess sleeper;
    // Thirty seconds outlast the ten that start_server may wait, so the sleeper ends by the kill
    // and not by itself.
    ASSERT_TRUE(sleeper.start({"/bin/sleep", "30"}));
    Process p;
    ASSERT_TRUE(p.start_server({"-w", std::to_string(sleeper.pid())}));
    sleeper.stop(0, SIGKILL);
    EXPECT_EQ(0, p.wait_exit());
    EXPECT_NE(std::string::npos, read_all(p.err(), 1000).find("Monitored process died. Suicide ourself !\n"));
}

TEST(CommandLine, MonitorOfAProcessThatDoesNotExistEndsAtOnce) {
    Process p;
    // This number is far above the largest process id Linux gives out. start is used because the
    // server may end before it prints a port line.
    ASSERT_TRUE(p.start({"-s", kLocal, "-w", "0x7ffffff0"}));
    EXPECT_EQ(0, p.wait_exit());
    EXPECT_NE(std::string::npos, read_all(p.err(), 1000).find("Monitored process died. Suicide ourself !\n"));
}

TEST(CommandLine, LogFileGetsTimestampedLines) {
    char path[] = "/tmp/brelt-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file only reserves a unique name; the server opens the path itself.
    close(fd);
    {
        // The server has ended before the file is read, so its log is complete.
        Process p;
        ASSERT_TRUE(p.start_server({"-L", path}));
        p.signal(SIGTERM);
        EXPECT_EQ(0, p.wait_exit());
    }
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    unlink(path);
    EXPECT_TRUE(std::regex_search(s.str(), std::regex("TCF \\d\\d:\\d\\d:\\d\\d\\.\\d{3}: Server-Properties: \\{")))
        << s.str();
}

TEST(CommandLine, LogDashSendsTheLogToStandardError) {
    Outcome o = run({"-L-", "-S", "-s", kLocal, "-I", "1"});
    EXPECT_TRUE(std::regex_search(o.err, std::regex("TCF \\d\\d:\\d\\d:\\d\\d\\.\\d{3}: Server-Properties: \\{")))
        << o.err;
}

TEST(CommandLine, DaemonRelaysStartUpOutputAndDetaches) {
    Process p;
    // p covers only the process started here, so the idle timer is what ends the detached server
    // after the test.
    ASSERT_TRUE(p.start({"-dS", "-s", kLocal, "-I", "5"}));
    std::string line;
    ASSERT_TRUE(read_line(p.out(), line));
    EXPECT_EQ(0u, line.find("Server-Properties: {")) << line;
    EXPECT_EQ(0, p.wait_exit());
    // 8 is the length of "Port":" with its quotes, and stoi stops at the closing quote:
    // "Port":"41234" gives 41234.
    int port = std::stoi(line.substr(line.find("\"Port\":\"") + 8));
    Client c;
    EXPECT_FALSE(open_session(c, port).empty()) << "the detached server does not answer";
}

TEST(CommandLine, DaemonPassesOnTheChildsStartUpFailure) {
    Outcome o = run({"-d", "-s", "TCP:host;flag"});
    EXPECT_EQ(1, o.status);
    // With -d the child's message arrives on standard output, while the same error without -d is
    // expected on standard error.
    EXPECT_NE(std::string::npos, o.out.find("Cannot create listening port TCP:host;flag")) << o.out << o.err;
}

} // namespace
