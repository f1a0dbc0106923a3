/* qmcRuntimeHandlers.cpp - the daemon's request handlers: one per command, each reads its request
 * object through the command's table, calls the container registry and puts what the reply carries
 * into its body. The daemon task (qmcRuntimeService.cpp) receives the requests and sends the replies.
 */
#include "qmcRuntimeHandlers.h"

#include "qmcContainerLib.h"
#include "qmcImageStore.h"
#include "qmcInternal.h"
#include "qmcProtocol.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

/* Reads the request's members into t; 0 or the error number. */
template <typename Member>
int readRequest(const cJSON *request, qmc::Table<Member> *t)
{
    // The reason is read straight after the failing call; any call put in between could overwrite
    // it.
    return qmcParamObjGet(request, t->members, t->count) == OK ? 0 : errnoGet();
}

unsigned int option(const qmcParam &member)
{
    return static_cast<unsigned int>(member.value.integer);
}

// Turns a registry call's STATUS into the number handleRequest returns. The call must be the
// argument itself or the statement just before, since only the latest failure's errno is read.
int result(STATUS st)
{
    return st == OK ? 0 : errnoGet();
}

/* Appends item to body, taking it; 12 when it could not be made or added. */
int appendToBody(cJSON *body, cJSON *item)
{
    if (item == nullptr)
        return QMC_ENOMEM;
    // cJSON takes ownership only when the add succeeds, so a refused item is still ours and would
    // leak without the delete.
    if (!cJSON_AddItemToArray(body, item)) {
        cJSON_Delete(item);
        return QMC_ENOMEM;
    }
    return 0;
}

// The body parameter is unnamed because success or failure is the whole answer: the body stays an
// empty array and only the returned number tells the outcome. Kill, delete and store-handle work
// the same way.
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

// Besides starting the container in the registry, this answers with one object of the parameters
// the registry filled into p, laid out by the Spawn table.
int qmcStartContainer(const cJSON *request, cJSON *body)
{
    auto t = qmc::table<qmc::Start>();
    if (int err = readRequest(request, &t))
        return err;
    // Zeroed first, so a field the registry does not set goes into the reply as NULL or 0 rather
    // than as stack garbage.
    CONTAINER_START_PARM p{};
    if (qmcContainerStart(t[qmc::Start::containerId].value.string, &p) != OK)
        return errnoGet();
    using qmc::Spawn;
    auto start = qmc::table<Spawn>();
    start[Spawn::appPath].value.string = p.appPath;
    // A text vector takes two assignments, the pointer here and the element count in number; both
    // must change together. The cast only adds const to the texts.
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

// Shared by the state and list handlers, so a container looks the same in both replies. A NULL
// from here needs no check by the caller: appendToBody turns it into 12.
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

// The request is not read. A failure part way returns its number at once, and the containers
// appended before it stay in body.
int qmcQueryContainerList(const cJSON *, cJSON *body)
{
    // id is both the cursor and the result of qmcContainerNext, so the loop body must leave it
    // unchanged; the extra byte holds the terminator of a longest id.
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
    // Members are added in row order, so each row is also the order in the JSON: a running
    // container gives Running true, Stopped false, Created false.
    Flag created[] = {{"Created", true}, {"Running", false}, {"Stopped", false}};
    Flag running[] = {{"Running", true}, {"Stopped", false}, {"Created", false}};
    Flag stopped[] = {{"Stopped", true}, {"Running", false}, {"Created", false}};
    // A status that is none of the three gives no row, and the reply then carries an empty "State"
    // object instead of failing.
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

// These are the values the spec reader settled on, defaults and clamping included, so they can
// differ from what config.json says.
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
    // process is not checked for NULL: qmcInitializeRuntimeSpec gives no configuration without it.
    const cJSON *process = cfg.process->tree;
    if (qmcJsonCopy(process, "env", obj.get(), "Env") != OK || qmcJsonCopy(process, "args", obj.get(), "Cmd") != OK ||
        qmcJsonCopy(cfg.tree, "mounts", obj.get(), "Volumes") != OK ||
        qmcJsonCopy(process, "cwd", obj.get(), "WorkingDir") != OK)
        return nullptr;
    // The vector ends in NULL, so an empty "args" array gives a NULL entry here and an empty
    // Entrypoint; ["/bin/sh", "-c"] gives "/bin/sh".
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
    // The configuration is borrowed from the registry. Requests are served one at a time, so no
    // delete can free it while this handler reads it.
    const runtimeSpecConfig *cfg = st.pCtx ? st.pCtx->pConfig : nullptr;
    if (cfg == nullptr)
        return QMC_ENODEV;
    struct tm tmv;
    // A failure must not come back as 0, which would read as success, hence the fallback when
    // errno is unset.
    if (localtime_r(&st.createdTime, &tmv) == nullptr)
        return errno ? errno : QMC_EINVAL;
    char created[64];
    // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 print as 2000-01. The time is local
    // and carries no zone.
    snprintf(created, sizeof created, "%d-%02d-%02dT%02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
             tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    const char *path = cfg->process->args ? cfg->process->args[0] : nullptr;
    QlCJson obj(cJSON_CreateObject());
    // The chain stops at the first member that fails. obj owns what was added so far and frees it
    // on return, and each failure is answered as 12 whatever its cause.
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
    // release hands obj over for good: appendToBody frees it itself when the add fails.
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

} // namespace

namespace qmc {

int handleRequest(int cmdId, const cJSON *request, cJSON *body)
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

} // namespace qmc
