/* qlMsgQ.cpp - named message queues on POSIX message queues.
 *
 * A handle owns its queue descriptor and a receive buffer of the queue's message size, so that a
 * caller may receive into a smaller buffer (the message is cut to it). The depth is capped at the
 * system's msg_max; queues are created owner read-write only.
 */
#include "quilmar.h"
#include "qlTicks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <mqueue.h>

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

/* POSIX names are "/" plus one component; the target's names may leave out the "/". */
bool hostName(const char *name, std::string *out)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    *out = name[0] == '/' ? name : std::string("/") + name;
    return out->size() > 1 && out->find('/', 1) == std::string::npos;
}

/* Queues count waits on the wall clock; a negative wait other than WAIT_FOREVER waits no time. */
struct timespec wallDeadline(int wait)
{
    return qlTicksFromNow(CLOCK_REALTIME, wait < 0 ? 0 : wait);
}

/* A wait of NO_WAIT that finds nothing reports EAGAIN, like a non-blocking descriptor. */
int waitError(int wait)
{
    return (wait == NO_WAIT && errno == ETIMEDOUT) ? EAGAIN : errno;
}

} // namespace

extern "C" MSG_Q_ID msgQOpen(const char *name, size_t maxMsgs, size_t maxMsgLength, int options, int mode)
{
    (void)options;
    std::string path;
    if (!hostName(name, &path)) {
        errnoSet(EINVAL);
        return nullptr;
    }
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
    struct mq_attr actual;
    auto *q = new (std::nothrow) qlMsgQ{mq, {}};
    if (q == nullptr || mq_getattr(mq, &actual) != 0) {
        int err = q == nullptr ? ENOMEM : errno;
        delete q;
        mq_close(mq);
        errnoSet(err);
        return nullptr;
    }
    q->rxBuf.resize(static_cast<size_t>(actual.mq_msgsize));
    return q;
}

extern "C" STATUS msgQSend(MSG_Q_ID q, const char *buf, size_t len, int wait, int priority)
{
    if (q == nullptr || (buf == nullptr && len > 0) || priority != 0) {
        errnoSet(EINVAL);
        return ERROR;
    }
    int r;
    if (wait == WAIT_FOREVER) {
        do {
            r = mq_send(q->mq, buf, len, 0);
        } while (r != 0 && errno == EINTR);
    } else {
        struct timespec until = wallDeadline(wait);
        r = mq_timedsend(q->mq, buf, len, 0, &until);
    }
    if (r != 0) {
        errnoSet(waitError(wait));
        return ERROR;
    }
    return OK;
}

extern "C" ssize_t msgQReceive(MSG_Q_ID q, char *buf, size_t maxLen, int wait)
{
    if (q == nullptr || (buf == nullptr && maxLen > 0)) {
        errnoSet(EINVAL);
        return -1;
    }
    ssize_t n;
    if (wait == WAIT_FOREVER) {
        do {
            n = mq_receive(q->mq, q->rxBuf.data(), q->rxBuf.size(), nullptr);
        } while (n < 0 && errno == EINTR);
    } else {
        struct timespec until = wallDeadline(wait);
        n = mq_timedreceive(q->mq, q->rxBuf.data(), q->rxBuf.size(), nullptr, &until);
    }
    if (n < 0) {
        errnoSet(waitError(wait));
        return -1;
    }
    size_t copy = static_cast<size_t>(n) < maxLen ? static_cast<size_t>(n) : maxLen;
    memcpy(buf, q->rxBuf.data(), copy);
    return static_cast<ssize_t>(copy);
}

extern "C" STATUS msgQClose(MSG_Q_ID q)
{
    if (q == nullptr) {
        errnoSet(EINVAL);
        return ERROR;
    }
    int r = mq_close(q->mq);
    int err = errno;
    delete q;
    errnoSet(err);
    return r == 0 ? OK : ERROR;
}

extern "C" STATUS msgQUnlink(const char *name)
{
    std::string path;
    if (!hostName(name, &path)) {
        errnoSet(EINVAL);
        return ERROR;
    }
    return mq_unlink(path.c_str()) == 0 ? OK : ERROR;
}
