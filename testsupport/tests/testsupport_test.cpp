// The test-support library: scratch directories leave nothing behind (not even what a test made
// unreadable, nor anything a link points to), child processes never outlive their test, and free
// ports are free; a process's usage counts the threads and descriptors it gains and gives back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "okaptest/child_process.h"
#include "okaptest/fd_guard.h"
#include "okaptest/loopback_port.h"
#include "okaptest/process_usage.h"
#include "okaptest/temp_dir.h"
#include "okaptest/wait_for.h"

namespace {

using okaptest::ChildOptions;
using okaptest::ChildProcess;
using okaptest::Stream;
using okaptest::TempDir;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string readFd(int fd) {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

// True once pid has ended: gone, or a zombie its new parent has not reaped yet.
bool vanishes(pid_t pid) {
    return okaptest::waitFor([pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) return true;
        char state = text[close + 2];
        return state == 'Z' || state == 'X';
    }, 10);
}

TEST(TempDir, RemovesEverythingItHoldsButNothingLinksPointTo) {
    TempDir outside;
    std::string kept = outside.write("kept", "x");
    std::string path;
    {
        TempDir dir("okap-selftest");
        path = dir.path();
        EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("okap-selftest.", 0), 0u) << path;
        dir.write("a/b/file", "content");
        ASSERT_EQ(symlink(outside.path().c_str(), (dir / "link").c_str()), 0);
        ASSERT_EQ(mkdir((dir / "locked").c_str(), 0700), 0);
        dir.write("locked/inner/file", "x");
        ASSERT_EQ(chmod((dir / "locked/inner").c_str(), 0), 0);
        ASSERT_EQ(chmod((dir / "locked").c_str(), 0500), 0);
    }
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(exists(kept));
}

TEST(TempDir, RefusesToStartWithoutADirectory) {
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", "/nonexistent/okap", 1);
    EXPECT_THROW(TempDir(), std::runtime_error);
    if (old) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

TEST(ChildProcess, PassesEnvironmentAndStreams) {
    setenv("OKAP_SELFTEST_GONE", "1", 1);
    ChildOptions how;
    how.env = {{"OKAP_SELFTEST_SET", "set"}, {"OKAP_SELFTEST_GONE", std::nullopt}};
    how.in = Stream::Pipe;
    how.out = Stream::Pipe;
    how.err = Stream::Pipe;
    ChildProcess child;
    ASSERT_TRUE(child.start({"/bin/sh", "-c",
                             "read x; echo \"$x $OKAP_SELFTEST_SET ${OKAP_SELFTEST_GONE-unset}\"; "
                             "echo oops >&2"},
                            how));
    unsetenv("OKAP_SELFTEST_GONE");
    ASSERT_EQ(write(child.in(), "hi\n", 3), 3);
    child.closeIn();
    EXPECT_EQ(readFd(child.out()), "hi set unset\n");
    EXPECT_EQ(readFd(child.err()), "oops\n");
    std::optional<int> status = child.wait(10);
    ASSERT_TRUE(status);
    EXPECT_EQ(okaptest::exitCode(*status), 0);
}

TEST(ChildProcess, LogCollectsBothOutputs) {
    TempDir dir;
    ChildOptions how;
    how.out = Stream::Log;
    how.err = Stream::Out;
    how.log = dir / "log";
    ChildProcess child;
    ASSERT_TRUE(child.start({"/bin/sh", "-c", "echo out; echo err >&2"}, how));
    ASSERT_TRUE(child.wait(10));
    std::ifstream in(how.log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "out\nerr\n");
}

TEST(ChildProcess, ProgramThatCannotRunEndsWith127) {
    ChildProcess child;
    ASSERT_TRUE(child.start({"/nonexistent/program"}));
    std::optional<int> status = child.wait(10);
    ASSERT_TRUE(status);
    EXPECT_EQ(okaptest::exitCode(*status), 127);
}

// stop() ends a child that obeys SIGTERM with it, and one that ignores it with SIGKILL after the
// grace time; either way it is reaped.
TEST(ChildProcess, StopEndsAndReapsObedientAndStubbornChildren) {
    struct Case {
        const char* script;
        int signal;
    } cases[] = {
        {"echo ready; exec sleep 30", SIGTERM},
        {"trap '' TERM; echo ready; while :; do sleep 0.05; done", SIGKILL},
    };
    for (const Case& c : cases) {
        ChildOptions how;
        how.out = Stream::Pipe;
        ChildProcess child;
        ASSERT_TRUE(child.start({"/bin/sh", "-c", c.script}, how));
        char ready[6] = {};
        ASSERT_EQ(read(child.out(), ready, 6), 6) << c.script;
        pid_t pid = child.pid();
        int status = child.stop(0.3);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.script << " status " << status;
        EXPECT_EQ(child.pid(), -1);
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "not reaped: " << c.script;
        EXPECT_FALSE(child.alive());
        EXPECT_EQ(child.stop(), -1);
    }
}

TEST(ChildProcess, WaitKeepsWhatAliveReaped) {
    ChildProcess child;
    ASSERT_TRUE(child.run([] { return 7; }));
    EXPECT_TRUE(okaptest::waitFor([&] { return !child.alive(); }, 5));
    std::optional<int> status = child.wait(0);
    ASSERT_TRUE(status);
    EXPECT_EQ(okaptest::exitCode(*status), 7);
}

// A test process that dies without stopping its child (a crash) takes the child with it.
TEST(ChildProcess, ChildDiesWithTheProcessThatOwnsIt) {
    ChildOptions how;
    how.out = Stream::Pipe;
    ChildProcess crashingTest;
    ASSERT_TRUE(crashingTest.run(
        [] {
            ChildProcess server;
            if (!server.start({"/bin/sleep", "60"})) return 1;
            pid_t pid = server.pid();
            if (write(1, &pid, sizeof pid) != sizeof pid) return 1;
            _exit(0);  // no destructor runs, as in a crash
        },
        how));
    pid_t server = 0;
    ASSERT_EQ(read(crashingTest.out(), &server, sizeof server), static_cast<ssize_t>(sizeof server));
    ASSERT_TRUE(crashingTest.wait(10));
    EXPECT_TRUE(vanishes(server)) << "pid " << server << " outlived its parent";
}

TEST(ChildProcess, BindingToAParentThatIsNotThereFails) {
    ChildProcess child;
    ASSERT_TRUE(child.run([] {
        pid_t parent = getppid();
        return (okaptest::bindToParent(parent) ? 0 : 1) + (okaptest::bindToParent(parent + 1000000) ? 2 : 0);
    }));
    std::optional<int> status = child.wait(10);
    ASSERT_TRUE(status);
    EXPECT_EQ(okaptest::exitCode(*status), 0);
}

TEST(RunProcess, CollectsOutputAndEndsAChildThatRunsTooLong) {
    okaptest::RunResult r = okaptest::runProcess("/bin/sh", {"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timedOut);

    okaptest::RunOptions merged;
    merged.mergeOutput = true;
    r = okaptest::runProcess("/bin/sh", {"sh", "-c", "echo out; echo err >&2"}, merged);
    EXPECT_EQ(r.out, "out\nerr\n");

    okaptest::RunOptions brief;
    brief.timeoutSeconds = 0.3;
    r = okaptest::runProcess("/bin/sleep", {"sleep", "30"}, brief);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, 128 + SIGKILL);
}

TEST(FreeLoopbackPort, GivesAPortThatCanBeListenedOn) {
    int port = okaptest::freeLoopbackPort();
    ASSERT_GT(port, 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    close(fd);
}

// Counted relative to the reading taken while a thread and a pipe are held, since a sanitizer's
// runtime may start a thread of its own with the first thread the test starts.
TEST(ProcessUsage, CountsThreadsAndDescriptorsAsTheyComeAndGo) {
    pid_t self = getpid();
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return release; });
    });
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    okaptest::ProcessUsage during = okaptest::processUsage(self);
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_one();
    waiter.join();
    close(fds[0]);
    close(fds[1]);
    EXPECT_GE(during.threads, 2);
    EXPECT_GT(during.rssKb, 0);
    // A joined thread may still be counted for a moment while the kernel lets it go.
    okaptest::ProcessUsage after = okaptest::waitForUsage(
        self, [&](const okaptest::ProcessUsage& u) { return u.threads < during.threads; }, 10);
    EXPECT_EQ(during.threads - 1, after.threads);
    EXPECT_EQ(during.fds - 2, after.fds);
}

// A thread blocked reading an empty pipe is counted as in read, and no longer once it returns; a
// wait for that one thread to block ends once it does, and only for the calls asked for.
TEST(ProcessUsage, CountsThreadsBlockedInACall) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    okaptest::FdGuard guard;
    guard.add(fds);
    pid_t self = getpid();
    int before = okaptest::threadsInSyscall(self, {SYS_read});
    std::atomic<pid_t> readerTid{0};
    std::thread reader([&] {
        readerTid = gettid();
        char c;
        EXPECT_EQ(1, read(fds[0], &c, 1));
    });
    EXPECT_TRUE(okaptest::waitFor([&] { return okaptest::threadsInSyscall(self, {SYS_read}) == before + 1; }, 10));
    EXPECT_TRUE(okaptest::waitUntilBlockedIn(readerTid, {SYS_read}));
    EXPECT_FALSE(okaptest::waitUntilBlockedIn(readerTid, {SYS_write}, 0.05));
    ASSERT_EQ(1, write(fds[1], "x", 1));
    reader.join();
    EXPECT_EQ(before, okaptest::threadsInSyscall(self, {SYS_read}));
    EXPECT_EQ(-1, okaptest::threadsInSyscall(-1, {SYS_read}));
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// What the guard holds is closed at the end of its scope; what it closed early or let go of is not
// touched again, even when the number has been reused meanwhile.
TEST(FdGuard, ClosesWhatItHoldsOnce) {
    int pair[2];
    ASSERT_EQ(0, pipe(pair));
    int reused = -1;
    int released = -1;
    {
        okaptest::FdGuard guard;
        guard.add(pair);
        released = guard.add(dup(pair[0]));
        guard.release(released);
        guard.close(pair[1]);
        reused = open("/dev/null", O_RDONLY | O_CLOEXEC); // the lowest free number: pair[1]'s
        EXPECT_EQ(-1, guard.add(-1));
    }
    EXPECT_FALSE(isOpen(pair[0]));
    EXPECT_TRUE(isOpen(reused));
    EXPECT_TRUE(isOpen(released));
    close(reused);
    close(released);
}

// A wait ends as soon as its condition holds and says so; a condition that never holds ends it
// at the time limit, reported as not met.
TEST(Wait, EndsWhenTheConditionHoldsOrTheTimeIsUp) {
    int checks = 0;
    okaptest::Wait soon([&] { return ++checks == 3; }, 10);
    while (!soon.over()) {
    }
    EXPECT_TRUE(soon.met());
    EXPECT_EQ(3, checks);
    EXPECT_FALSE(okaptest::waitFor([] { return false; }, 0.05, std::chrono::milliseconds(1)));
}

}  // namespace
