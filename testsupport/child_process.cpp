// Child processes owned by tests: started bound to the test by a parent-death signal, stopped by
// PID and always reaped.
#include "okaptest/child_process.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>

// Starts child processes with chosen streams and environment and tracks each one until its exit is
// collected. For a command, start prepares the arguments, forkChild makes the pipes, forks and
// attaches the streams, and the parent goes on with pid_ and its own pipe ends. The methods alive,
// wait and stop collect the exit through reap, which parks it in status_ until wait or stop hands
// it out once. On top of this, runProcess runs one command, gathers its output and ends it at a
// deadline.
extern char** environ;

namespace okaptest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollStep = std::chrono::milliseconds(5);

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The inherited environment with the changes applied, as "NAME=value" texts.
std::vector<std::string> changedEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // A changed name loses its inherited entry and returns only if it has a value, so a name
        // mapped to no value is unset.
        if (changes.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

// The pointers lead into texts, which must outlive the result unchanged. The closing null ends the
// array for execve.
std::vector<char*> cVector(const std::vector<std::string>& texts) {
    std::vector<char*> v;
    for (const std::string& t : texts) v.push_back(const_cast<char*>(t.c_str()));
    v.push_back(nullptr);
    return v;
}

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The pipes a child's streams need, made before the fork: [0] read end, [1] write end.
struct Pipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};

    // Stops at the first failure and may leave earlier pipes open, so the caller must run
    // closeAll.
    bool make(const ChildOptions& o) {
        return (o.in != Stream::Pipe || pipe2(in, O_CLOEXEC) == 0) &&
               (o.out != Stream::Pipe || pipe2(out, O_CLOEXEC) == 0) &&
               (o.err != Stream::Pipe || pipe2(err, O_CLOEXEC) == 0);
    }
    void closeAll() {
        for (int* p : {in, out, err}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    }
};

// In the child: puts what the stream asks for on fd; only async-signal-safe calls, since the test
// process may have other threads.
bool attachStream(Stream how, int fd, int pipeEnd, const std::string& log) {
    int source = -1;
    switch (how) {
        case Stream::Inherit:
            return true;
        case Stream::Pipe:
            return dup2(pipeEnd, fd) == fd;
        case Stream::Out:
            // Copies whatever fd 1 is by now, so standard output must be attached before standard
            // error.
            return fd == 2 && dup2(1, 2) == 2;
        case Stream::Null:
            source = open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            break;
        case Stream::Log:
            if (fd == 0) return false;
            source = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            break;
    }
    if (source < 0) return false;
    // dup2 onto itself would keep close-on-exec: the stream would vanish at exec.
    if (source == fd) return fcntl(fd, F_SETFD, 0) == 0;
    return dup2(source, fd) == fd;
}

}  // namespace

int exitCode(int waitStatus) {
    // Exit 3 gives 3; death by signal 9 gives 128 + 9 = 137.
    return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : WEXITSTATUS(waitStatus);
}

bool bindToParent(pid_t parent) {
    // The order matters: if the parent died before prctl, no signal will come, but getppid no
    // longer names it. The signal is tied to the thread that forked, so the child also dies when
    // that thread ends.
    return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
}

pid_t forkBound() {
    pid_t parent = getpid();
    pid_t pid = ::fork();
    // _exit skips the exit handlers and buffered output copied from the parent.
    if (pid == 0 && !bindToParent(parent)) _exit(127);
    return pid;
}

// Returns true in both processes, with pid_ 0 in the child. False comes back in the parent alone,
// since a child whose setup fails exits with 127.
bool ChildProcess::forkChild(const ChildOptions& options) {
    stop();
    Pipes pipes;
    if (!pipes.make(options)) {
        pipes.closeAll();
        return false;
    }
    pid_t pid = forkBound();
    if (pid == 0) {
        if (!attachStream(options.in, 0, pipes.in[0], options.log) ||
            !attachStream(options.out, 1, pipes.out[1], options.log) ||
            !attachStream(options.err, 2, pipes.err[1], options.log)) {
            _exit(127);
        }
        pipes.closeAll();  // a body that does not exec must not hold the owner's ends open
        pid_ = 0;
        return true;
    }
    if (pid < 0) {
        pipes.closeAll();
        return false;
    }
    pid_ = pid;
    in_ = pipes.in[1];
    out_ = pipes.out[0];
    err_ = pipes.err[0];
    // Marks the kept ends so that closeAll shuts just the child's. A write end left open here
    // would keep out_ or err_ from reaching end of file.
    pipes.in[1] = pipes.out[0] = pipes.err[0] = -1;
    pipes.closeAll();
    return true;
}

bool ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) return false;
    // Built before the fork, because allocating in the child of a process with other threads could
    // deadlock.
    std::vector<std::string> env = changedEnvironment(options.env);
    std::vector<char*> cArgs = cVector(argv);
    std::vector<char*> cEnv = cVector(env);
    if (!forkChild(options)) return false;
    if (pid_ == 0) {
        execve(options.program.empty() ? cArgs[0] : options.program.c_str(), cArgs.data(), cEnv.data());
        // A failed execve shows up as exit code 127, since start has already returned true in the
        // parent.
        _exit(127);
    }
    return true;
}

void ChildProcess::adopt(pid_t pid) {
    stop();
    pid_ = pid;
}

// True means no child is left to own, false that it still runs.
bool ChildProcess::reap(bool block) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            pid_ = -1;  // not our child any more (reaped elsewhere): nothing left to own
            return true;
        }
        return false;
    }
    pid_ = -1;
    status_ = status;
    return true;
}

bool ChildProcess::alive() {
    return pid_ > 0 && !reap(false);
}

bool ChildProcess::signal(int sig) const {
    // The guard matters: kill with 0 would reach the caller's whole process group, and with -1
    // nearly every process.
    return pid_ > 0 && kill(pid_, sig) == 0;
}

std::optional<int> ChildProcess::wait(double seconds) {
    auto deadline = after(seconds);
    // The child is checked before the deadline, so even zero or negative seconds collect one that
    // has ended. An exit already found by alive is returned without waiting.
    while (pid_ > 0 && !reap(false)) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollStep);
    }
    std::optional<int> status = status_;
    status_.reset();
    return status;
}

int ChildProcess::stop(double graceSeconds, int first) {
    if (pid_ > 0) {
        kill(pid_, first);
        std::optional<int> ended = wait(graceSeconds);
        if (!ended && pid_ > 0) {
            kill(pid_, SIGKILL);
            reap(true);
        }
        // The call to wait emptied status_, so its result is put back for the common return; after
        // SIGKILL, reap has filled it.
        if (ended) status_ = ended;
    }
    closePipes();
    int status = status_.value_or(-1);
    status_.reset();
    return status;
}

void ChildProcess::closeIn() {
    closeFd(in_);
}

void ChildProcess::closePipes() {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
}

RunResult runProcess(const std::string& program, const std::vector<std::string>& argv,
                     const RunOptions& options) {
    RunResult result;
    ChildOptions how;
    how.program = program;
    how.env = options.env;
    how.in = Stream::Null;
    how.out = Stream::Pipe;
    how.err = options.mergeOutput ? Stream::Out : Stream::Pipe;
    ChildProcess child;
    if (!child.start(argv, how)) return result;

    auto deadline = after(options.timeoutSeconds);
    // With merged output the second fd is -1, which poll ignores. Serving both pipes in one loop
    // keeps the child from blocking on a full one.
    pollfd fds[2] = {{child.out(), POLLIN, 0}, {child.err(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // A grandchild may keep the pipes open after the child was killed: stop reading then.
        if (Clock::now() >= deadline) break;
        if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up also sets revents; the read then returns 0 and the pipe is retired.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
            }
        }
    }
    // The time left may be negative by now, which still gives the child one check.
    std::optional<int> status = child.wait(std::chrono::duration<double>(deadline - Clock::now()).count());
    if (!status) {
        result.timedOut = true;
        status = child.stop(0, SIGKILL);
    }
    result.status = exitCode(*status);
    return result;
}

}  // namespace okaptest
