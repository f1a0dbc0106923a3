/* daemon_fixture.h - what the tests of the runtime daemon share: a private IPC namespace whose queue
 * limit lets "/qmc" hold its 32 messages (and keeps parallel tests' queues apart), the daemon program
 * run as a child that is stopped by its pid, and a raw queue client that sends frames as they are,
 * bad ones included. */
#ifndef QMC_TEST_DAEMON_FIXTURE_H
#define QMC_TEST_DAEMON_FIXTURE_H

#include "qmcRuntimeApi.h"
#include "qmcProtocol.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "okaptest/child_process.h"
#include "okaptest/wait_for.h"

namespace qmctest {

constexpr const char *kMsgMax = "/proc/sys/fs/mqueue/msg_max";

/* Moves this test process into its own IPC namespace with msg_max at least 32, once; with mounts
 * also into a private mount namespace. Empty on success, else why it was refused. */
inline std::string privateIpc(bool mounts = false)
{
    static std::string why = [mounts] {
        int flags = CLONE_NEWIPC | (mounts ? CLONE_NEWNS : 0);
        if (unshare(flags) != 0)
            return std::string("the kernel refuses a private IPC namespace: ") + strerror(errno);
        if (mounts && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make mounts private: ") + strerror(errno);
        long max = 0;
        std::ifstream(kMsgMax) >> max;
        if (max < QMC_DAEMON_QUEUE_DEPTH) {
            std::ofstream out(kMsgMax);
            out << 64;
            out.close();
            max = 0;
            std::ifstream(kMsgMax) >> max;
            if (max < QMC_DAEMON_QUEUE_DEPTH)
                return std::string("msg_max cannot be raised to 32 here");
        }
        return std::string();
    }();
    return why;
}

#define QMC_NEED_PRIVATE_IPC(mounts)                                                                          \
    do {                                                                                                     \
        std::string why_ = qmctest::privateIpc(mounts);                                                      \
        if (!why_.empty())                                                                                   \
            GTEST_SKIP() << why_;                                                                            \
    } while (0)

/* The bounded wait of the test-support library, under the name the daemon tests use. */
using okaptest::waitFor;

/* The daemon program as a child of the test; it dies with the test and is stopped by its pid. */
class DaemonProcess {
public:
    ~DaemonProcess() { stop(SIGTERM); }

    /* Starts it with extra environment entries ("NAME=value"), its standard error appended to the file
     * log when one is named. */
    void start(const std::vector<std::string> &env = {}, const std::string &log = "")
    {
        okaptest::ChildOptions how;
        if (!log.empty()) {
            how.err = okaptest::Stream::Log;
            how.log = log;
        }
        for (const std::string &e : env) {
            size_t eq = e.find('=');
            if (eq == std::string::npos)
                how.env[e] = std::nullopt; /* a bare name removes the variable */
            else
                how.env[e.substr(0, eq)] = e.substr(eq + 1);
        }
        child_.start({QMC_TEST_DAEMON}, how);
    }
    /* Starts it and waits until it answers. */
    bool startServing(const std::vector<std::string> &env = {}, const std::string &log = "")
    {
        start(env, log);
        return waitFor([] { return qmcDaemonIsAlive() == TRUE; }, 10);
    }
    /* Waits up to seconds for it to end by itself; its exit status, or -1. */
    int exitStatus(double seconds)
    {
        std::optional<int> status = child_.wait(seconds);
        return status ? okaptest::exitCode(*status) : -1;
    }
    /* Sends sig and reaps it; SIGKILL should it still run after 20 s. */
    void stop(int sig) { child_.stop(20, sig); }
    pid_t pid() const { return child_.pid(); }

private:
    okaptest::ChildProcess child_;
};

/* A POSIX queue opened or made by the test itself; unlinked at the end when the test made it. */
class RawQueue {
public:
    RawQueue(const std::string &name, bool create, long depth = 1, long size = QMC_MSG_SIZE) : name_(name)
    {
        struct mq_attr a {};
        a.mq_maxmsg = depth;
        a.mq_msgsize = size;
        q_ = create ? mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &a) : mq_open(name.c_str(), O_RDWR);
        made_ = create && q_ != static_cast<mqd_t>(-1);
    }
    ~RawQueue()
    {
        if (q_ != static_cast<mqd_t>(-1))
            mq_close(q_);
        if (made_)
            mq_unlink(name_.c_str());
    }
    RawQueue(const RawQueue &) = delete;
    RawQueue &operator=(const RawQueue &) = delete;
    bool ok() const { return q_ != static_cast<mqd_t>(-1); }
    long pending() const
    {
        struct mq_attr a {};
        mq_getattr(q_, &a);
        return a.mq_curmsgs;
    }
    bool send(const std::vector<char> &msg) { return mq_send(q_, msg.data(), msg.size(), 0) == 0; }
    /* One message, waiting up to seconds; empty when none came. */
    std::vector<char> receive(double seconds)
    {
        std::vector<char> buf(QMC_MSG_SIZE + 1);
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        long long ns = static_cast<long long>(seconds * 1e9) + until.tv_nsec;
        until.tv_sec += static_cast<time_t>(ns / 1000000000);
        until.tv_nsec = static_cast<long>(ns % 1000000000);
        ssize_t n = mq_timedreceive(q_, buf.data(), buf.size(), nullptr, &until);
        buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return buf;
    }
    const std::string &name() const { return name_; }

private:
    std::string name_;
    mqd_t q_;
    bool made_ = false;
};

/* A request frame: header, text, then filler up to size bytes. */
inline std::vector<char> requestFrame(const std::string &replyName, int32_t cmdId, const std::string &text,
                                      size_t size = QMC_MSG_SIZE, int64_t dataLen = -1)
{
    std::vector<char> m(size, 0);
    qmcMessage hdr{};
    memcpy(hdr.name, replyName.data(), std::min(replyName.size(), sizeof hdr.name));
    hdr.cmdId = cmdId;
    hdr.dataLen = dataLen < 0 ? static_cast<uint32_t>(text.size()) : static_cast<uint32_t>(dataLen);
    memcpy(m.data(), &hdr, std::min(size, sizeof hdr));
    if (size > sizeof hdr)
        memcpy(m.data() + sizeof hdr, text.data(), std::min(text.size(), size - sizeof hdr));
    return m;
}

/* The reply-queue name of this process. */
inline std::string ownReplyName()
{
    return "/qmc-u-" + std::to_string(getpid());
}

} // namespace qmctest

#endif /* QMC_TEST_DAEMON_FIXTURE_H */
