/* qmcRuntimeService.cpp - the daemon task, its request handlers and the reply sender.
 *
 * The daemon is the registry's only caller. It serves the queue "/qmc" strictly one request at a
 * time. A request is answered only on a queue of the client form "/qmc-u-<pid>" that process <pid>
 * has open, so a request can neither feed the daemon's own queue nor a queue no client is waiting on.
 */
#include "qmcRuntimeService.h"

#include "qmcContainerLib.h"
#include "qmcImageStore.h"
#include "qmcBoundary.h"
#include "qmcInternal.h"
#include "qmcRuntimeApi.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

/* Set by qmcDaemonStop; the daemon task looks at it between requests. */
std::atomic<bool> gStop{false};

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

/* ---- Handlers --------------------------------------------------------------------------------- */

/* Reads the request's members into t; 0 or the error number. */
template <typename Member>
int readRequest(const cJSON *request, qmc::Table<Member> *t)
{
    return qmcParamObjGet(request, t->members, t->count) == OK ? 0 : errnoGet();
}

unsigned int option(const qmcParam &member)
{
    return static_cast<unsigned int>(member.value.integer);
}

int result(STATUS st)
{
    return st == OK ? 0 : errnoGet();
}

/* Appends item to body, taking it; 12 when it could not be made or added. */
int appendToBody(cJSON *body, cJSON *item)
{
    if (item == nullptr)
        return QMC_ENOMEM;
    if (!cJSON_AddItemToArray(body, item)) {
        cJSON_Delete(item);
        return QMC_ENOMEM;
    }
    return 0;
}

int qmcCreateContainer(const cJSON *request, cJSON *)
{
    using qmc::Create;
    auto t = qmc::table<Create>();
    if (int err = readRequest(request, &t))
        return err;
    QMC_ATTR attr{};
    return result(qmcContainerCreate(t[Create::containerId].value.string, t[Create::bundle].value.string,
                                     option(t[Create::option]), &attr));
}

int qmcStartContainer(const cJSON *request, cJSON *body)
{
    auto t = qmc::table<qmc::Start>();
    if (int err = readRequest(request, &t))
        return err;
    CONTAINER_START_PARM p{};
    if (qmcContainerStart(t[qmc::Start::containerId].value.string, &p) != OK)
        return errnoGet();
    using qmc::Spawn;
    auto start = qmc::table<Spawn>();
    start[Spawn::appPath].value.string = p.appPath;
    start[Spawn::arg].value.strings = const_cast<const char **>(p.arg);
    start[Spawn::arg].number = p.argNum;
    start[Spawn::env].value.strings = const_cast<const char **>(p.env);
    start[Spawn::env].number = p.envNum;
    start[Spawn::option].value.integer = p.option;
    start[Spawn::priority].value.integer = p.priority;
    start[Spawn::stackSize].value.integer = p.stackSize;
    start[Spawn::taskOption].value.integer = p.taskOption;
    start[Spawn::nsId].value.integer = p.nsId;
    start[Spawn::cwd].value.string = p.cwd;
    start[Spawn::posixFlags].value.integer = p.posixFlags;
    return appendToBody(body, qmcParamObjInit(start.members, start.count));
}

int qmcKillContainer(const cJSON *request, cJSON *)
{
    using qmc::Kill;
    auto t = qmc::table<Kill>();
    if (int err = readRequest(request, &t))
        return err;
    return result(qmcContainerKill(t[Kill::containerId].value.string, static_cast<int>(t[Kill::signo].value.integer),
                                   option(t[Kill::option])));
}

int qmcDeleteContainer(const cJSON *request, cJSON *)
{
    using qmc::Delete;
    auto t = qmc::table<Delete>();
    if (int err = readRequest(request, &t))
        return err;
    return result(qmcContainerDelete(t[Delete::containerId].value.string, option(t[Delete::option])));
}

cJSON *qmcMsgBodyInitByState(const CONTAINER_STATE &st)
{
    using qmc::ContainerState;
    auto t = qmc::table<ContainerState>();
    t[ContainerState::ociVersion].value.string = st.ver;
    t[ContainerState::id].value.string = st.containerId;
    t[ContainerState::status].value.integer = st.status;
    t[ContainerState::bundle].value.string = st.bundlePath;
    return qmcParamObjInit(t.members, t.count);
}

int qmcQueryContainerState(const cJSON *request, cJSON *body)
{
    auto t = qmc::table<qmc::State>();
    if (int err = readRequest(request, &t))
        return err;
    CONTAINER_STATE st{};
    if (qmcContainerStateGet(t[qmc::State::containerId].value.string, &st) != OK)
        return errnoGet();
    return appendToBody(body, qmcMsgBodyInitByState(st));
}

int qmcQueryContainerList(const cJSON *, cJSON *body)
{
    char id[QMC_CONTAINER_ID_MAX + 1] = "";
    while (qmcContainerNext(id)) {
        CONTAINER_STATE st{};
        if (qmcContainerStateGet(id, &st) != OK)
            return errnoGet();
        if (int err = appendToBody(body, qmcMsgBodyInitByState(st)))
            return err;
    }
    return 0;
}

/* "State": which of created, running and stopped the container is, in the order callers expect. */
cJSON *qmcInspectContainerState(int status)
{
    struct Flag {
        const char *name;
        bool value;
    };
    Flag created[] = {{"Created", true}, {"Running", false}, {"Stopped", false}};
    Flag running[] = {{"Running", true}, {"Stopped", false}, {"Created", false}};
    Flag stopped[] = {{"Stopped", true}, {"Running", false}, {"Created", false}};
    const Flag *flags = status == STATE_CREATED ? created
                        : status == STATE_RUNNING ? running
                        : status == STATE_STOPPED ? stopped
                                                  : nullptr;
    QlCJson obj(cJSON_CreateObject());
    for (int i = 0; obj && flags != nullptr && i < 3; i++) {
        if (!cJSON_AddBoolToObject(obj.get(), flags[i].name, flags[i].value))
            return nullptr;
    }
    return obj.release();
}

cJSON *qmcInspectHostConfig(const runtimeSpecConfigQuilmar &q)
{
    using qmc::HostConfig;
    auto t = qmc::table<HostConfig>();
    t[HostConfig::option].value.integer = q.option;
    t[HostConfig::priority].value.integer = q.priority;
    t[HostConfig::taskOption].value.integer = q.taskOption;
    t[HostConfig::stackSize].value.integer = q.stackSize;
    return qmcParamObjInit(t.members, t.count);
}

cJSON *qmcInspectContainerConfig(const runtimeSpecConfig &cfg)
{
    QlCJson obj(cJSON_CreateObject());
    if (!obj)
        return nullptr;
    if (cfg.hostName != nullptr && !cJSON_AddStringToObject(obj.get(), "Hostname", cfg.hostName))
        return nullptr;
    const cJSON *process = cfg.process->tree;
    if (qmcJsonCopy(process, "env", obj.get(), "Env") != OK || qmcJsonCopy(process, "args", obj.get(), "Cmd") != OK ||
        qmcJsonCopy(cfg.tree, "mounts", obj.get(), "Volumes") != OK ||
        qmcJsonCopy(process, "cwd", obj.get(), "WorkingDir") != OK)
        return nullptr;
    const char *entry = cfg.process->args ? cfg.process->args[0] : nullptr;
    if (!cJSON_AddStringToObject(obj.get(), "Entrypoint", entry ? entry : "") ||
        qmcJsonCopy(cfg.tree, "annotations", obj.get(), "Labels") != OK)
        return nullptr;
    return obj.release();
}

/* Adds item to obj under name, taking it; false when either failed. */
bool addTo(cJSON *obj, const char *name, cJSON *item)
{
    if (item == nullptr)
        return false;
    if (!cJSON_AddItemToObject(obj, name, item)) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

int qmcInspectContainer(const cJSON *request, cJSON *body)
{
    auto t = qmc::table<qmc::Inspect>();
    if (int err = readRequest(request, &t))
        return err;
    CONTAINER_STATE st{};
    if (qmcContainerStateGet(t[qmc::Inspect::containerId].value.string, &st) != OK)
        return errnoGet();
    const runtimeSpecConfig *cfg = st.pCtx ? st.pCtx->pConfig : nullptr;
    if (cfg == nullptr)
        return QMC_ENODEV;
    struct tm tmv;
    if (localtime_r(&st.createdTime, &tmv) == nullptr)
        return errno ? errno : QMC_EINVAL;
    char created[64];
    snprintf(created, sizeof created, "%d-%02d-%02dT%02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
             tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    const char *path = cfg->process->args ? cfg->process->args[0] : nullptr;
    QlCJson obj(cJSON_CreateObject());
    bool ok = obj && cJSON_AddStringToObject(obj.get(), "Id", st.containerId) &&
              cJSON_AddStringToObject(obj.get(), "Created", created) &&
              cJSON_AddStringToObject(obj.get(), "Path", path ? path : "") &&
              addTo(obj.get(), "args", qmcConfigToArray(cfg->process->args)) &&
              addTo(obj.get(), "State", qmcInspectContainerState(st.status)) &&
              cJSON_AddStringToObject(obj.get(), "Platform", QMC_PLATFORM_OS) &&
              cJSON_AddStringToObject(obj.get(), "Name", st.containerId) &&
              addTo(obj.get(), "HostConfig", qmcInspectHostConfig(*cfg->quilmar)) &&
              addTo(obj.get(), "Config", qmcInspectContainerConfig(*cfg));
    if (!ok)
        return QMC_ENOMEM;
    return appendToBody(body, obj.release());
}

int qmcStorePidHandleContainer(const cJSON *request, cJSON *)
{
    using qmc::StoreHandle;
    auto t = qmc::table<StoreHandle>();
    if (int err = readRequest(request, &t))
        return err;
    return result(qmcContainerStorePidHandle(t[StoreHandle::containerId].value.string,
                                             static_cast<OBJ_HANDLE>(t[StoreHandle::handle].value.integer)));
}

int dispatch(int cmdId, const cJSON *request, cJSON *body)
{
    switch (cmdId) {
    case QMC_CREATE:
        return qmcCreateContainer(request, body);
    case QMC_START:
        return qmcStartContainer(request, body);
    case QMC_KILL:
        return qmcKillContainer(request, body);
    case QMC_DELETE:
        return qmcDeleteContainer(request, body);
    case QMC_STATE:
        return qmcQueryContainerState(request, body);
    case QMC_LIST:
        return qmcQueryContainerList(request, body);
    case QMC_INSPECT:
        return qmcInspectContainer(request, body);
    case QMC_STORE_STATE:
        return qmcStorePidHandleContainer(request, body);
    default: /* QMC_UNPACK is not served; QMC_ALIVE and unknown ids only show the daemon answers */
        return 0;
    }
}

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

} // namespace

extern "C" {

cJSON *qmcRequestServe(int cmdId, const char *data, size_t dataLen, int *pErr)
try {
    QlCJson body(cJSON_CreateArray());
    if (!body)
        return nullptr;
    QlCJson request(cJSON_ParseWithLength(data, dataLen));
    *pErr = request ? dispatch(cmdId, request.get(), body.get()) : QMC_EINVAL;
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
    taskSafe();
    qmcContainerInit();
    MSG_Q_ID q = openServedQueue();
    if (q == nullptr) {
        QlErrnoKeep keep;
        taskUnsafe();
        return ERROR;
    }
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
    msgQUnlink(QMC_DAEMON_QUEUE);
    msgQClose(q);
    taskUnsafe();
    return stopped ? OK : qlFail(err);
} catch (...) {
    return qmc::failFromException(ERROR);
}

void qmcDaemonStop(void)
{
    gStop = true;
}

} // extern "C"
