/* qmcRuntimeClient.cpp - one request to the runtime daemon and its reply, over message queues. */
#include "qmcRuntimeClient.h"

#include "qmcBoundary.h"
#include "qmcInternal.h"
#include "qmcRuntimeApi.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <sys/random.h>
#include <unistd.h>

namespace {

using qmc::Queue;

/* The reply queue of one call: created exclusively, removed with the call. */
class ReplyQueue {
public:
    explicit ReplyQueue(const char *name) : name_(name) {}
    ~ReplyQueue()
    {
        if (!q_)
            return;
        QlErrnoKeep keep;
        q_.reset();
        msgQUnlink(name_);
    }
    /* A queue left under the name by an ended process of the same pid and user is removed first. A
     * queue that a call of this process still holds fails with 0 (one call at a time), one that
     * another user made with 17 (or the OS's reason when it cannot even be opened); any other
     * failure keeps the OS's reason (the queue budget, for one). */
    STATUS create()
    {
        for (int attempt = 0; attempt < 2; attempt++) {
            q_.reset(msgQOpen(name_, 1, QMC_MSG_SIZE, 0, OM_CREATE | OM_EXCL));
            if (q_)
                return OK;
            if (errnoGet() != EEXIST)
                return ERROR;
            if (qmcQueueHeldBy(getpid(), name_))
                return qlFail(0);
            Queue left(msgQOpen(name_, 0, 0, 0, 0));
            if (!left && errnoGet() == ENOENT)
                continue;
            uid_t owner = 0;
            if (!left || qlMsgQOwner(left.get(), &owner) != OK)
                return ERROR;
            if (owner != geteuid())
                return qlFail(EEXIST);
            left.reset();
            if (msgQUnlink(name_) != OK && errnoGet() != ENOENT)
                return ERROR;
        }
        return qlFail(EEXIST);
    }
    MSG_Q_ID get() const { return q_.get(); }

private:
    const char *name_;
    Queue q_;
};

int callTicks()
{
    return QMC_CALL_TIMEOUT_SECONDS * sysClkRateGet();
}

/* A tag no other call of this or an earlier process of the same pid carries: random bytes where the
 * system gives them, the monotonic time otherwise, and a per-process count. */
void makeCallTag(char *tag)
{
    static std::atomic<uint64_t> calls{0};
    uint64_t parts[2] = {0, calls.fetch_add(1) + 1};
    if (getrandom(&parts[0], sizeof parts[0], GRND_NONBLOCK) != static_cast<ssize_t>(sizeof parts[0])) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        parts[0] = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    }
    static_assert(sizeof parts == QMC_CALL_TAG_SIZE, "the tag is two 64-bit words");
    memcpy(tag, parts, sizeof parts);
}

/* The request frame: one message with the header, the text and, behind the reply-queue name, this
 * call's tag. */
STATUS buildRequest(int cmdId, const qmcParam *params, unsigned int count, const char *replyName,
                    QlMalloced<char> *out)
{
    QlCJson obj(qmcParamObjInit(params, count));
    if (!obj)
        return qlFail(QMC_ENOMEM);
    QlMalloced<char> text(cJSON_PrintUnformatted(obj.get()));
    if (!text)
        return qlFail(QMC_ENOMEM);
    size_t len = strlen(text.get());
    if (len > QMC_REQUEST_DATA_MAX)
        return qlFail(QMC_ENOMEM);
    if (strlen(replyName) >= QMC_CALL_TAG_OFFSET)
        return qlFail(QMC_ENAMETOOLONG);
    char field[QMC_MSG_NAME_SIZE] = {};
    memcpy(field, replyName, strlen(replyName));
    makeCallTag(field + QMC_CALL_TAG_OFFSET);
    QlMalloced<char> frame(static_cast<char *>(malloc(QMC_MSG_SIZE)));
    if (!frame)
        return qlFail(QMC_ENOMEM);
    if (qmcFrameWrite(frame.get(), QMC_MSG_SIZE, field, cmdId, text.get(), len) == 0)
        return ERROR;
    *out = std::move(frame);
    return OK;
}

/* Whether q can be the daemon's queue: made by root or by this user (a daemon of one's own in a
 * private IPC namespace), and open to its owner alone, as the daemon keeps it. Any other queue under
 * the name was put there by someone else, who would read the request and could answer in the
 * daemon's place. */
bool trustedDaemonQueue(MSG_Q_ID q)
{
    return qlMsgQPrivateTo(q, 0) || qlMsgQPrivateTo(q, geteuid());
}

/* Opens the daemon's queue. A queue this user may not open, or one that is not the daemon's, fails
 * with 13 before anything is sent; one that no live daemon serves counts as no daemon. */
Queue openDaemonQueue()
{
    Queue q(msgQOpen(QMC_DAEMON_QUEUE, 0, 0, 0, 0));
    if (!q && errnoGet() == EACCES)
        return q;
    if (q && !trustedDaemonQueue(q.get())) {
        q.reset();
        errnoSet(EACCES);
        return q;
    }
    if (q && !qlMsgQServed(q.get()))
        q.reset();
    if (!q)
        errnoSet(QMC_ERR_DAEMON_NOT_RUNNING);
    return q;
}

/* The reply must answer this request: same command id, same name field (queue name and call tag). */
bool answersRequest(const qmcMessage *reply, const char *request)
{
    qmcMessage asked;
    memcpy(&asked, request, QMC_MSG_HEADER_SIZE);
    return reply->cmdId == asked.cmdId && memcmp(reply->name, asked.name, QMC_MSG_NAME_SIZE) == 0;
}

/* The reply to this request. Whole replies to other calls (late answers to calls of this process, or
 * of an earlier one with the same pid, that gave up) are dropped; each piece is awaited up to the
 * call's timeout. NULL when none arrives in time or a piece does not fit its frame. */
qmcMessage *receiveReply(MSG_Q_ID q, const char *request)
{
    for (;;) {
        QlMalloced<qmcMessage> reply(qmcMessageRecv(q, callTicks()));
        if (!reply || answersRequest(reply.get(), request))
            return reply.release();
    }
}

} // namespace

extern "C" {

qmcMessage *qmcMessageRecv(MSG_Q_ID q, int timeout)
{
    QlMalloced<char> piece(static_cast<char *>(malloc(QMC_MSG_SIZE)));
    if (!piece)
        return nullptr;
    qmc::FrameReader reply;
    for (;;) {
        ssize_t n = msgQReceive(q, piece.get(), QMC_MSG_SIZE, timeout);
        if (n < 0)
            return nullptr;
        switch (reply.add(piece.get(), static_cast<size_t>(n))) {
        case qmc::FrameReader::COMPLETE:
            return reply.release();
        case qmc::FrameReader::BAD:
            return nullptr;
        case qmc::FrameReader::NEED_MORE:
            break;
        }
    }
}

STATUS qmcCall(int cmdId, const qmcParam *params, unsigned int count, char **pReply)
{
    char replyName[QMC_MSG_NAME_SIZE];
    if (qmcReplyQueueName(replyName, sizeof replyName, static_cast<long>(getpid())) != OK)
        return ERROR;
    QlMalloced<char> request;
    if (buildRequest(cmdId, params, count, replyName, &request) != OK)
        return ERROR;
    Queue daemon = openDaemonQueue();
    if (!daemon)
        return ERROR;
    ReplyQueue replyQueue(replyName);
    if (replyQueue.create() != OK)
        return ERROR;
    if (qmcFrameSend(daemon.get(), request.get(), QMC_MSG_SIZE, callTicks()) != OK)
        return qlFail(0);
    QlMalloced<qmcMessage> reply(receiveReply(replyQueue.get(), request.get()));
    if (!reply)
        return qlFail(0);
    if (pReply != nullptr) {
        char *text = reinterpret_cast<char *>(reply.get());
        memmove(text, reply->data, reply->dataLen + 1);
        *pReply = text;
        reply.release();
    }
    return OK;
}

BOOL qmcDaemonIsAlive(void)
{
    return qmc::publicCall(FALSE, [] {
        char *text = nullptr;
        if (qmcCall(QMC_ALIVE, nullptr, 0, &text) != OK)
            return FALSE;
        QlCJson reply(cJSON_Parse(text));
        free(text);
        int err = -1;
        return qmcResponseCheck(reply.get(), &err, nullptr) == OK ? TRUE : FALSE;
    });
}

} // extern "C"
