/* qmcRuntimeService.cpp - the daemon task: the queue it serves, the clients it answers and the reply
 * sender. What each request does is qmcRuntimeHandlers.cpp's.
 *
 * The daemon is the registry's only caller. It serves the queue "/qmc" strictly one request at a
 * time. A request is answered only on a queue of the client form "/qmc-u-<pid>" that process <pid>
 * has open, so a request can neither feed the daemon's own queue nor a queue no client is waiting on.
 */
#include "qmcRuntimeService.h"

#include "qmcBoundary.h"
#include "qmcContainerLib.h"
#include "qmcInternal.h"
#include "qmcRuntimeApi.h"
#include "qmcRuntimeHandlers.h"
#include "qmcStoreRemover.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kDaemonQueueOptions = 1;
/* How often an idle daemon looks for reply queues that ended clients left. */
constexpr int kSweepSeconds = 1;
constexpr size_t kClientsTracked = 1024;

/* Daemon tasks of this process from their start to their end, and whether they are asked to stop:
 * qmcDaemonStop sets the request only while a task runs, and the last task to end drops it, so it
 * never waits for a task started later. */
std::mutex gTasksLock;
int gTasks = 0;
std::atomic<bool> gStop{false};

/* One daemon task counted while it runs. */
class TaskRun {
public:
    TaskRun()
    {
        std::lock_guard<std::mutex> g(gTasksLock);
        gTasks++;
    }
    ~TaskRun()
    {
        std::lock_guard<std::mutex> g(gTasksLock);
        if (--gTasks == 0)
            gStop = false;
    }
    TaskRun(const TaskRun &) = delete;
    TaskRun &operator=(const TaskRun &) = delete;
};

/* ---- Clients that went away ------------------------------------------------------------------- */

/* A client the daemon answered: a client killed while it waits leaves its reply queue behind, and
 * the queue budget of its user is small, so the daemon removes the queue once the process is gone. */
struct Client {
    pid_t pid;
    unsigned long long start; /* the process's start time, which tells it from a later one of its pid */
};

std::vector<Client> gClients; /* the daemon task's own */

/* The start time of process pid (field 22 of its stat), 0 when there is no such process. */
unsigned long long processStart(pid_t pid)
{
    char buf[1024];
    if (qlProcRead(pid, "stat", buf, sizeof buf) <= 0)
        return 0;
    const char *p = strrchr(buf, ')'); /* the name before it may hold anything */
    for (int field = 2; p != nullptr && field < 22; field++)
        p = strchr(p + 1, ' ');
    return p != nullptr ? strtoull(p + 1, nullptr, 10) : 0;
}

/* Removes the reply queue of process pid unless a live process of that pid holds it. */
void removeLeftQueue(pid_t pid)
{
    char name[QMC_MSG_NAME_SIZE];
    if (qmcReplyQueueName(name, sizeof name, pid) == OK && !qmcQueueHeldBy(pid, name))
        (void)msgQUnlink(name);
}

/* Forgets the clients whose calls have ended, removing the queues of those that ended with them. */
void sweepClients()
{
    QlErrnoKeep keep;
    std::erase_if(gClients, [](const Client &c) {
        char name[QMC_MSG_NAME_SIZE];
        if (qmcReplyQueueName(name, sizeof name, c.pid) != OK)
            return true;
        if (processStart(c.pid) != c.start) {
            removeLeftQueue(c.pid);
            return true;
        }
        return !qmcQueueHeldBy(c.pid, name);
    });
}

void trackClient(pid_t pid)
{
    if (gClients.size() >= kClientsTracked)
        sweepClients();
    unsigned long long start = processStart(pid);
    bool known = std::any_of(gClients.begin(), gClients.end(),
                             [&](const Client &c) { return c.pid == pid && c.start == start; });
    if (start == 0 || known || gClients.size() >= kClientsTracked)
        return;
    try {
        gClients.push_back({pid, start});
    } catch (const std::bad_alloc &) {
        /* Untracked, the client only loses the removal of its queue should it die mid-call. */
    }
}

/* ---- Replies ---------------------------------------------------------------------------------- */

int replyTicks()
{
    return QMC_REPLY_SEND_SECONDS * sysClkRateGet();
}

/* Answers with {"errno": err, "body": []} from a frame on the stack, so that an answer that cannot
 * be made or is too long still reaches the client at once. ERROR with err once sent. */
STATUS replyError(MSG_Q_ID q, const char *nameField, int32_t cmdId, int err)
{
    char text[48];
    size_t len = qmc::emptyReplyText(text, sizeof text, err);
    char frame[QMC_MSG_HEADER_SIZE + sizeof text];
    size_t size = len == 0 ? 0 : qmcFrameWrite(frame, sizeof frame, nameField, cmdId, text, len);
    if (size == 0 || qmcFrameSend(q, frame, size, replyTicks()) != OK)
        return ERROR;
    return qlFail(err);
}

/* Sends {"errno": err, "body": body} to the queue named at the start of nameField, in a frame whose
 * name field is a copy of nameField (QMC_MSG_NAME_SIZE bytes: the request's, with the client's call
 * tag behind the name). A NULL body stands for one that could not be made. */
STATUS replyWithField(const char *nameField, int32_t cmdId, int err, cJSON *body)
{
    qmc::Queue q(msgQOpen(nameField, 0, 0, 0, 0));
    if (!q)
        return ERROR;
    QlMalloced<char> text(qmc::replyText(err, body));
    if (!text)
        return replyError(q.get(), nameField, cmdId, QMC_ENOMEM);
    size_t len = strlen(text.get());
    if (len > QMC_REPLY_DATA_MAX)
        return replyError(q.get(), nameField, cmdId, QMC_E2BIG);
    size_t size = QMC_MSG_HEADER_SIZE + len;
    QlMalloced<char> frame(static_cast<char *>(malloc(size)));
    if (!frame)
        return replyError(q.get(), nameField, cmdId, QMC_ENOMEM);
    qmcFrameWrite(frame.get(), size, nameField, cmdId, text.get(), len);
    return qmcFrameSend(q.get(), frame.get(), size, replyTicks());
}

} // namespace

extern "C" STATUS qmcReplyMessage(const char *replyName, int32_t cmdId, int err, cJSON *body)
{
    char field[QMC_MSG_NAME_SIZE] = {};
    memcpy(field, replyName, strnlen(replyName, QMC_MSG_NAME_SIZE - 1));
    return replyWithField(field, cmdId, err, body);
}

namespace {

/* ---- The queue -------------------------------------------------------------------------------- */

/* How often the daemon removes a "/qmc" it must not serve and tries again to make its own, should
 * someone keep putting one back. */
constexpr int kQueueTakeAttempts = 8;

/* Takes "/qmc": a fresh queue, or one of this daemon's user, private to it (mode 0600), that a dead
 * daemon left and no live one serves (its pending requests are dropped: their clients have given
 * up). Any other queue under the name (another user's, or one others may open) is removed and made
 * anew, since whoever could write to it could send requests, and whoever could read it could answer
 * clients in the daemon's place. NULL when a live daemon serves it (17) or the name cannot be had. */
MSG_Q_ID openServedQueue()
{
    for (int attempt = 0; attempt < kQueueTakeAttempts; attempt++) {
        MSG_Q_ID q = msgQOpen(QMC_DAEMON_QUEUE, QMC_DAEMON_QUEUE_DEPTH, QMC_MSG_SIZE, kDaemonQueueOptions,
                              OM_CREATE | OM_EXCL);
        bool stale = q == nullptr;
        if (q == nullptr && errnoGet() == EEXIST)
            q = msgQOpen(QMC_DAEMON_QUEUE, 0, 0, 0, 0);
        if (q == nullptr && errnoGet() == ENOENT)
            continue;
        if (q == nullptr)
            return nullptr;
        if (!qlMsgQPrivateTo(q, geteuid())) {
            msgQClose(q);
            if (msgQUnlink(QMC_DAEMON_QUEUE) != OK && errnoGet() != ENOENT)
                return nullptr;
            continue;
        }
        if (qlMsgQServe(q) != OK) {
            msgQClose(q);
            errnoSet(EEXIST);
            return nullptr;
        }
        char drop[QMC_MSG_SIZE];
        while (stale && msgQReceive(q, drop, sizeof drop, NO_WAIT) >= 0) {
        }
        return q;
    }
    errnoSet(EEXIST);
    return nullptr;
}

/* The daemon's log is its standard error. What the clean-up at start could not remove stays in the
 * store; a create of that id tries to remove it again and fails while it cannot. */
void reportLeftInStore(const char *name, int err)
{
    char text[128];
    strerror_s(text, sizeof text, err);
    if (name)
        fprintf(stderr, "qmcDaemon: the store directory \"%s\" of an ended container is left: %s\n", name, text);
    else
        fprintf(stderr, "qmcDaemon: the containers of the store cannot be listed: %s\n", text);
}

/* What the remover could not remove stays in the store, under the name it was moved aside to, for
 * the next start to remove. */
void reportLeftRemoved(const char *name, int err)
{
    char text[128];
    strerror_s(text, sizeof text, err);
    fprintf(stderr, "qmcDaemon: the store directory moved aside to \"%s\" is left: %s\n", name, text);
}

/* Serves q until its receive fails or a stop is asked for, when every container is deleted. Store
 * directories are removed on a thread of their own meanwhile, however much their containers wrote,
 * so the daemon answers while they go; all are removed before this returns. OK after a stop, else
 * ERROR with the receive's reason. */
STATUS serveQueue(MSG_Q_ID q)
{
    qmc::StoreRemover remover(reportLeftRemoved);
    /* Only the daemon serving "/qmc" owns the store's containers: what a dead one left goes now. */
    (void)qmcContainerStoreClean(reportLeftInStore);
    QlMalloced<char> buf(static_cast<char *>(malloc(QMC_MSG_SIZE)));
    while (buf && !gStop.load()) {
        ssize_t n = msgQReceive(q, buf.get(), QMC_MSG_SIZE, kSweepSeconds * sysClkRateGet());
        if (n < 0 && errnoGet() != ETIMEDOUT)
            break;
        if (n >= 0)
            qmcMessageProcess(buf.get(), static_cast<size_t>(n));
        sweepClients();
        errnoSet(0);
    }
    bool stopped = gStop.exchange(false);
    int err = buf ? errnoGet() : QMC_ENOMEM;
    if (stopped)
        (void)qmcContainerDeleteAll();
    return stopped ? OK : qlFail(err);
}

} // namespace

extern "C" {

cJSON *qmcRequestServe(int cmdId, const char *data, size_t dataLen, int *pErr)
try {
    QlCJson body(cJSON_CreateArray());
    if (!body)
        return nullptr;
    QlCJson request(cJSON_ParseWithLength(data, dataLen));
    *pErr = request ? qmc::handleRequest(cmdId, request.get(), body.get()) : QMC_EINVAL;
    return body.release();
} catch (...) {
    /* The request fails alone (answered as one whose body could not be made); the daemon goes on. */
    *pErr = qmc::currentExceptionErrno();
    return nullptr;
}

void qmcMessageProcess(const char *msg, size_t len)
{
    qmcRequest req;
    if (qmcRequestDecode(msg, len, &req) != OK)
        return;
    pid_t client = qmcReplyQueuePid(req.replyName);
    if (!qmcQueueHeldBy(client, req.replyName)) {
        /* a client killed before its request came up leaves its queue */
        if (processStart(client) == 0)
            removeLeftQueue(client);
        return;
    }
    trackClient(client);
    int err = 0;
    QlCJson body(qmcRequestServe(req.cmdId, req.data, req.dataLen, &err));
    (void)replyWithField(req.replyName, req.cmdId, err, body.get());
}

STATUS qmcDaemonTask(void)
try {
    TaskRun running;
    taskSafe();
    qmcContainerInit();
    MSG_Q_ID q = openServedQueue();
    if (q == nullptr) {
        QlErrnoKeep keep;
        taskUnsafe();
        return ERROR;
    }
    STATUS rc = serveQueue(q);
    QlErrnoKeep keep;
    msgQUnlink(QMC_DAEMON_QUEUE);
    msgQClose(q);
    taskUnsafe();
    return rc;
} catch (...) {
    return qmc::failFromException(ERROR);
}

STATUS qmcDaemonStop(void)
{
    std::lock_guard<std::mutex> g(gTasksLock);
    if (gTasks == 0)
        return qlFail(ESRCH);
    gStop = true;
    return OK;
}

} // extern "C"
