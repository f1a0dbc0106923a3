// A child process owned by a test. The child gets SIGKILL when the test process dies (a parent-death
// signal, checked against a parent that died before it was set), so a crashed test leaves no server
// behind; the owner stops it by PID (SIGTERM, a bounded wait, then SIGKILL) and always reaps it.
//
// The parent-death signal follows the thread that started the child: start a child from the thread
// that owns it for its whole life (the test's own thread), not from a helper thread that ends first.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <csignal>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace okaptest {

// Where a standard stream of the child goes.
enum class Stream {
    Inherit,  // the test's own
    Null,     // /dev/null
    Pipe,     // a pipe whose other end the owner holds (in(), out(), err())
    Log,      // output only: appended to ChildOptions::log
    Out,      // standard error only: wherever standard output goes
};

struct ChildOptions {
    // Changes to the inherited environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    Stream in = Stream::Inherit;
    Stream out = Stream::Inherit;
    Stream err = Stream::Inherit;
    std::string log;      // the file for Stream::Log (created 0600)
    std::string program;  // the file to run, when it is not argv[0]
};

// The exit status of a wait status: the code the child passed to exit, or 128 + the signal that
// ended it.
int exitCode(int waitStatus);

// Forks a child bound to this process by the parent-death signal (SIGKILL). Returns 0 in the child
// and its PID (or -1) in the parent; a child whose parent died before the signal was set ends at
// once. A child that changes its credentials loses the signal: call bindToParent again after that.
pid_t forkBound();

// Sets the parent-death signal in the child and checks that `parent` is still its parent; false
// when the parent already died.
bool bindToParent(pid_t parent);

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs the program argv[0] (a path; no PATH search), or options.program, with argv. False when
    // the child could not be made; a program that cannot be run ends the child with status 127. A
    // running child is stopped first.
    bool start(const std::vector<std::string>& argv, const ChildOptions& options = {});

    // Runs body() in a forked child (streams as in options, environment changes ignored); its result
    // is the child's exit status, an escaping exception gives 126.
    template <class Body>
    bool run(Body&& body, const ChildOptions& options = {}) {
        if (!forkChild(options)) return false;
        if (pid_ == 0) {
            int code = 126;
            try {
                code = body();
            } catch (...) {
            }
            _exit(code);
        }
        return true;
    }

    // Takes over a child this process started by other means (it has no parent-death signal).
    void adopt(pid_t pid);

    // Ends the child: `first` signal, up to graceSeconds for it to end, then SIGKILL; always reaped.
    // Its wait status, or -1 when no child was running. Closes the pipes.
    int stop(double graceSeconds = 5, int first = SIGTERM);

    // Sends sig to the child while it runs; false when there is none.
    bool signal(int sig) const;

    // Waits up to seconds for the child to end and reaps it; its wait status, or nullopt when it still
    // runs (or none was started).
    std::optional<int> wait(double seconds);

    // True while the child runs (one that ended meanwhile is reaped, its status kept for wait()).
    bool alive();

    pid_t pid() const { return pid_; }
    int in() const { return in_; }
    int out() const { return out_; }
    int err() const { return err_; }
    void closeIn();

private:
    // Forks with the streams set up; false on failure. In the child pid_ is 0.
    bool forkChild(const ChildOptions& options);
    bool reap(bool block);
    void closePipes();

    pid_t pid_ = -1;
    std::optional<int> status_;  // of a child reaped by alive()
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
};

struct RunOptions {
    std::map<std::string, std::optional<std::string>> env;  // as in ChildOptions
    bool mergeOutput = false;                                // standard error into out
    double timeoutSeconds = 60;
};

struct RunResult {
    int status = -1;  // exitCode() of the child; 128 + SIGKILL when it ran out of time
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs program with argv (argv[0] given) to its end with standard input from /dev/null and collects
// what it writes; killed when it runs out of time.
RunResult runProcess(const std::string& program, const std::vector<std::string>& argv,
                     const RunOptions& options = {});

}  // namespace okaptest
