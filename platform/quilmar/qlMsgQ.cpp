/* qlMsgQ.cpp - named message queues on POSIX message queues.
 *
 * A handle owns its queue descriptor and a receive buffer of the queue's message size, so that a
 * caller may receive into a smaller buffer (the message is cut to it). The depth is capped at the
 * system's msg_max; queues are created owner read-write only (exactly so, whatever the umask, when
 * the call made the queue exclusively), and a caller can ask who owns a queue and with which mode
 * before trusting it. Timed waits poll the descriptor against a CLOCK_MONOTONIC deadline, so stepping
 * the wall clock neither shortens nor stretches them.
 * The serving mark is an open-file-description write lock on the queue: the kernel drops it with the
 * last descriptor of its holder, so a queue whose server died is recognisably unserved.
 */
#include "qlGuard.h"
#include "qlTicks.h"
#include "quilmar.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <sys/stat.h>

struct qlMsgQ {
    mqd_t mq;
    std::vector<char> rxBuf;
};

namespace {

constexpr const char *kMsgMaxPath = "/proc/sys/fs/mqueue/msg_max";
constexpr mode_t kQueueMode = 0600;

long systemMsgMax()
{
    long v = 10; /* the kernel's default */
    if (FILE *f = fopen(kMsgMaxPath, "re")) {
        if (fscanf(f, "%ld", &v) != 1)
            v = 10;
        fclose(f);
    }
    return v;
}

/* POSIX names are "/" plus one component; the target's names may leave out the "/". False with
 * the task error number set (22 for a name of another form, 12 when memory runs out). */
bool hostName(const char *name, std::string *out) noexcept
{
    int err = EINVAL;
    try {
        if (name != nullptr && name[0] != '\0') {
            *out = name[0] == '/' ? name : std::string("/") + name;
            if (out->size() > 1 && out->find('/', 1) == std::string::npos)
                return true;
        }
    } catch (const std::bad_alloc &) {
        err = ENOMEM;
    }
    errnoSet(err);
    return false;
}

/* Sizes the handle's receive buffer; false with errno 12 when memory runs out. */
bool sizeReceiveBuffer(qlMsgQ *q, long size) noexcept
{
    try {
        q->rxBuf.resize(static_cast<size_t>(size));
        return true;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
}

constexpr long kNanosPerSecond = 1000000000L;

/* A time already past: the queue calls then act at once instead of blocking. */
constexpr struct timespec kNow = {0, 0};

/* Time left until deadline on CLOCK_MONOTONIC; false once it has passed. */
bool timeLeft(const struct timespec &deadline, struct timespec *left)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * kNanosPerSecond +
                   (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0)
        return false;
    left->tv_sec = static_cast<time_t>(ns / kNanosPerSecond);
    left->tv_nsec = static_cast<long>(ns % kNanosPerSecond);
    return true;
}

/* Runs op (a queue call given an absolute wall-clock time) until it succeeds or fails for a reason
 * other than an empty or full queue, waiting for the descriptor to become ready (events) between
 * attempts. A negative wait other than WAIT_FOREVER waits no time. On failure errno is EAGAIN for
 * NO_WAIT and ETIMEDOUT after a wait. */
template <typename Op>
auto timedQueueCall(mqd_t mq, short events, int wait, Op op) -> decltype(op(&kNow))
{
    if (wait == WAIT_FOREVER) {
        for (;;) {
            auto r = op(nullptr);
            if (r >= 0 || errno != EINTR)
                return r;
        }
    }
    struct timespec deadline = qlTicksFromNow(CLOCK_MONOTONIC, wait < 0 ? 0 : wait);
    for (;;) {
        auto r = op(&kNow);
        if (r >= 0 || (errno != ETIMEDOUT && errno != EINTR))
            return r;
        struct timespec left;
        if (!timeLeft(deadline, &left)) {
            errno = wait <= 0 ? EAGAIN : ETIMEDOUT;
            return r;
        }
        struct pollfd pfd = {mq, events, 0};
        if (ppoll(&pfd, 1, &left, nullptr) < 0 && errno != EINTR)
            return r;
    }
}

/* The whole queue as one lock range. */
struct flock wholeQueue(short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fl;
}

} // namespace

extern "C" MSG_Q_ID msgQOpen(const char *name, size_t maxMsgs, size_t maxMsgLength, int options, int mode)
{
    (void)options;
    std::string path;
    if (!hostName(name, &path))
        return nullptr;
    mqd_t mq;
    if (mode & OM_CREATE) {
        struct mq_attr attr {};
        long cap = systemMsgMax();
        attr.mq_maxmsg = static_cast<long>(maxMsgs) < cap ? static_cast<long>(maxMsgs) : cap;
        attr.mq_msgsize = static_cast<long>(maxMsgLength);
        int flags = O_RDWR | O_CREAT | O_CLOEXEC | ((mode & OM_EXCL) ? O_EXCL : 0);
        mq = mq_open(path.c_str(), flags, kQueueMode, &attr);
    } else {
        mq = mq_open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (mq == static_cast<mqd_t>(-1))
        return nullptr;
    /* the umask applies to mq_open; a queue this call certainly made gets exactly its mode */
    if ((mode & OM_CREATE) && (mode & OM_EXCL) && fchmod(mq, kQueueMode) != 0) {
        QlErrnoKeep keep;
        mq_close(mq);
        mq_unlink(path.c_str());
        return nullptr;
    }
    struct mq_attr actual;
    auto *q = new (std::nothrow) qlMsgQ{mq, {}};
    if (q == nullptr || mq_getattr(mq, &actual) != 0 || !sizeReceiveBuffer(q, actual.mq_msgsize)) {
        int err = q == nullptr ? ENOMEM : errno;
        delete q;
        mq_close(mq);
        errnoSet(err);
        return nullptr;
    }
    return q;
}

extern "C" STATUS msgQSend(MSG_Q_ID q, const char *buf, size_t len, int wait, int priority)
{
    if (q == nullptr || (buf == nullptr && len > 0) || priority != 0)
        return qlFail(EINVAL);
    int r = timedQueueCall(q->mq, POLLOUT, wait, [&](const struct timespec *until) {
        return until ? mq_timedsend(q->mq, buf, len, 0, until) : mq_send(q->mq, buf, len, 0);
    });
    return r == 0 ? OK : ERROR;
}

extern "C" ssize_t msgQReceive(MSG_Q_ID q, char *buf, size_t maxLen, int wait)
{
    if (q == nullptr || (buf == nullptr && maxLen > 0)) {
        errnoSet(EINVAL);
        return -1;
    }
    ssize_t n = timedQueueCall(q->mq, POLLIN, wait, [&](const struct timespec *until) {
        return until ? mq_timedreceive(q->mq, q->rxBuf.data(), q->rxBuf.size(), nullptr, until)
                     : mq_receive(q->mq, q->rxBuf.data(), q->rxBuf.size(), nullptr);
    });
    if (n < 0)
        return -1;
    size_t copy = static_cast<size_t>(n) < maxLen ? static_cast<size_t>(n) : maxLen;
    memcpy(buf, q->rxBuf.data(), copy);
    return static_cast<ssize_t>(copy);
}

extern "C" STATUS msgQClose(MSG_Q_ID q)
{
    if (q == nullptr)
        return qlFail(EINVAL);
    int r = mq_close(q->mq);
    QlErrnoKeep keep;
    delete q;
    return r == 0 ? OK : ERROR;
}

extern "C" STATUS msgQUnlink(const char *name)
{
    std::string path;
    if (!hostName(name, &path))
        return ERROR;
    return mq_unlink(path.c_str()) == 0 ? OK : ERROR;
}

extern "C" STATUS qlMsgQServe(MSG_Q_ID q)
{
    if (q == nullptr)
        return qlFail(EINVAL);
    struct flock fl = wholeQueue(F_WRLCK);
    if (fcntl(q->mq, F_OFD_SETLK, &fl) != 0)
        return qlFail(errno == EAGAIN || errno == EACCES ? EBUSY : errno);
    return OK;
}

extern "C" BOOL qlMsgQServed(MSG_Q_ID q)
{
    if (q == nullptr)
        return FALSE;
    struct flock fl = wholeQueue(F_WRLCK);
    if (fcntl(q->mq, F_OFD_GETLK, &fl) != 0)
        return FALSE;
    return fl.l_type != F_UNLCK;
}

extern "C" STATUS qlMsgQPerm(MSG_Q_ID q, uid_t *pOwner, mode_t *pMode)
{
    if (q == nullptr)
        return qlFail(EINVAL);
    struct stat st;
    if (fstat(q->mq, &st) != 0)
        return ERROR;
    if (pOwner != nullptr)
        *pOwner = st.st_uid;
    if (pMode != nullptr)
        *pMode = st.st_mode & 07777;
    return OK;
}

extern "C" STATUS qlMsgQOwner(MSG_Q_ID q, uid_t *pOwner)
{
    if (pOwner == nullptr)
        return qlFail(EINVAL);
    return qlMsgQPerm(q, pOwner, nullptr);
}

extern "C" BOOL qlMsgQPrivateTo(MSG_Q_ID q, uid_t owner)
{
    QlErrnoKeep keep;
    uid_t uid = 0;
    mode_t mode = 0;
    if (qlMsgQPerm(q, &uid, &mode) != OK)
        return FALSE;
    return uid == owner && mode == kQueueMode ? TRUE : FALSE;
}
