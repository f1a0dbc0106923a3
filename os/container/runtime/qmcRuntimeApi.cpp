/* qmcRuntimeApi.cpp - client API of the container runtime. Container calls are requests to the
 * daemon (qmcRuntimeClient); starting a container also spawns its process here, in the caller's
 * task. Image calls run locally. */
#include "qmcRuntimeApi.h"

#include "qmcBoundary.h"
#include "qmcImageInspect.h"
#include "qmcInternal.h"
#include "qmcRuntimeClient.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

/* The spawn options always carry this bit. */
constexpr int kSpawnOptionBase = 0x40;

/* A daemon's reply: the parsed text and its body. */
struct Reply {
    // Owns the parsed tree, so the texts and items read from a reply stay valid only as long as
    // this Reply does.
    QlCJson json;
    // Borrowed: nothing here deletes it separately, so use it only while json lives.
    cJSON *body = nullptr;
};

/* One request; OK with the reply when the daemon reports success, else ERROR with the reason. */
STATUS daemonRequest(int cmdId, const qmcParam *params, unsigned int count, Reply *reply)
{
    char *text = nullptr;
    // A request that never got an answer has already set its error number, and text then holds
    // nothing to free.
    if (qmcCall(cmdId, params, count, &text) != OK)
        return ERROR;
    reply->json.reset(cJSON_Parse(text));
    // cJSON_Parse copies what it needs, so the raw text can go before the result is tested; this
    // covers the failure path too.
    free(text);
    if (!reply->json)
        return qlFail(QMC_EBADMSG);
    // The reason reported if the check fails without storing one of its own.
    int err = -1;
    if (qmcResponseCheck(reply->json.get(), &err, &reply->body) != OK)
        return qlFail(err);
    return OK;
}

template <typename Member>
STATUS daemonRequest(int cmdId, const qmc::Table<Member> &t, Reply *reply)
{
    // Takes pointer and count from the same table, so the two cannot disagree.
    return daemonRequest(cmdId, t.members, t.count, reply);
}

/* The text of item (formatted or not); NULL with 12 when it cannot be printed. */
char *printed(const cJSON *item, bool formatted)
{
    // Both printers return a newly allocated text, which passes through the public calls to their
    // caller to free.
    char *text = formatted ? cJSON_Print(item) : cJSON_PrintUnformatted(item);
    if (text == nullptr)
        errnoSet(QMC_ENOMEM);
    return text;
}

STATUS qmcContextObjHandleStore(const char *containerId, pid_t pid)
{
    auto t = qmc::table<qmc::StoreHandle>();
    // The table stores only the pointer, so containerId has to stay valid until the request has
    // been built.
    t[qmc::StoreHandle::containerId].value.string = containerId;
    t[qmc::StoreHandle::handle].value.integer = pid;
    Reply reply;
    // Only success or failure matters here; the reply and its body are dropped on return.
    return daemonRequest(QMC_STORE_STATE, t, &reply);
}

/* Tells the daemon the start failed: signalling the namespace makes it find the container has no
 * process, so state and list stop calling it running. Keeps the start's error number. */
void reportFailedStart(const char *containerId)
{
    // Needed because qmcKill is a full request that may set an error number itself. Its result is
    // ignored, so the caller still sees why the start failed.
    QlErrnoKeep keep;
    qmcKill(containerId, QL_SIGTERM, QMC_KILL_ALL);
}

using SpawnTable = qmc::Table<qmc::Spawn>;

int spawnNumber(const SpawnTable &t, qmc::Spawn m)
{
    // Narrows 64 bits to int. qmcContextStart checks nsId against INT_MAX first, since a value
    // such as 4294967297 would otherwise become namespace 1 here.
    return static_cast<int>(t[m].value.integer);
}

/* Applies the start object's settings to attr; 0 or the failing setter's error number. */
int setSpawnAttributes(qlPosixSpawnattr_t *attr, const SpawnTable &t)
{
    using qmc::Spawn;
    // Each setter runs only while err is 0, so the first failure skips the rest and its number is
    // the one returned.
    int err = qlPosixSpawnattrSetpriority(attr, spawnNumber(t, Spawn::priority));
    // A size of zero or less leaves the stack size that the attribute's initialisation gave.
    if (err == 0 && t[Spawn::stackSize].value.integer > 0)
        err = qlPosixSpawnattrSetustacksize(attr, static_cast<size_t>(t[Spawn::stackSize].value.integer));
    if (err == 0)
        err = qlPosixSpawnattrSetoptions(attr, spawnNumber(t, Spawn::option) | kSpawnOptionBase);
    if (err == 0)
        err = qlPosixSpawnattrSettaskoptions(attr, spawnNumber(t, Spawn::taskOption));
    if (err == 0)
        err = qlPosixSpawnattrSetns(attr, spawnNumber(t, Spawn::nsId));
    if (err == 0)
        err = qlPosixSpawnattrSetcwd(attr, t[Spawn::cwd].value.string);
    if (err == 0)
        err = qlPosixSpawnattrSetflags(attr, static_cast<short>(t[Spawn::posixFlags].value.integer));
    return err;
}

bool allUnset(const SpawnTable &t)
{
    // Values share one union, so reading integer also detects a text, vector or object pointer
    // that is not NULL.
    for (const qmcParam &m : t.members) {
        if (m.value.integer != 0)
            return false;
    }
    return true;
}

/* Spawns the container's process from the start object of a QMC_START reply, stores its id in the
 * daemon and, unless told not to, waits for it. */
STATUS qmcContextStart(const char *containerId, unsigned int option, const cJSON *body)
{
    // The body is an array whose first element describes the process to spawn.
    const cJSON *start = body ? cJSON_GetArrayItem(body, 0) : nullptr;
    if (start == nullptr)
        return qlFail(QMC_EBADMSG);
    using qmc::Spawn;
    SpawnTable t = qmc::table<Spawn>();
    if (qmcParamObjGet(start, t.members, t.count) != OK) {
        // The daemon has already accepted the start, so from here on a failure has to be reported
        // back to it as well as to the caller.
        reportFailedStart(containerId);
        return ERROR;
    }
    // Frees the argument and environment vectors on each later return. It can be set up after the
    // read because a failed read leaves no vectors behind. The texts inside them belong to the
    // reply.
    std::unique_ptr<SpawnTable, void (*)(SpawnTable *)> vectors(
        &t, [](SpawnTable *p) { qmcParamFree(p->members, SpawnTable::count); });
    // A start object that sets nothing asks for no process here, so the start is complete without
    // a spawn.
    if (allUnset(t))
        return OK;
    /* The program runs only inside the container's namespace, never on the host. */
    if (t[Spawn::nsId].value.integer <= 0 || t[Spawn::nsId].value.integer > INT_MAX) {
        errnoSet(QMC_EBADMSG);
        reportFailedStart(containerId);
        return ERROR;
    }

    qlPosixSpawnattr_t attr;
    qlPosixSpawnattrInit(&attr);
    int err = setSpawnAttributes(&attr, t);
    pid_t pid = 0;
    // A vector holding just the terminator, because the spawn needs a valid list even when no
    // arguments or environment were given.
    static char *const none[] = {nullptr};
    const char **arg = t[Spawn::arg].value.strings;
    const char **env = t[Spawn::env].value.strings;
    char *const *argv = arg ? const_cast<char *const *>(arg) : none;
    /* A configuration without "env" gives the process an empty environment, not the caller's. */
    char *const *envp = env ? const_cast<char *const *>(env) : none;
    // The spawn's own error number is replaced by one general code, while a failing attribute
    // setter keeps its number.
    if (err == 0 && qlPosixSpawn(&pid, t[Spawn::appPath].value.string, &attr, argv, envp) != 0)
        err = QMC_ERR_RTP_SPAWN_FAILED;
    // Comes before the error test so that the attributes are released on success and failure
    // alike.
    qlPosixSpawnattrDestroy(&attr);
    // A spawn that reports success but gives no process id counts as failed, since there would be
    // nothing to store or wait for.
    if (err == 0 && pid == 0)
        err = QMC_ERR_RTP_SPAWN_FAILED;
    if (err != 0) {
        errnoSet(err);
        reportFailedStart(containerId);
        return ERROR;
    }
    // The process exists by now. If the daemon cannot record its id, the start still fails and the
    // namespace is signalled.
    if (qmcContextObjHandleStore(containerId, pid) != OK) {
        reportFailedStart(containerId);
        return ERROR;
    }
    // The same option bits go to the daemon in qmcStart and are tested again here, because the
    // waiting happens in the caller's task.
    if (option & QMC_START_NO_WAIT)
        return OK;
    // A completed wait returns the process id, not OK: a process 57 that has ended gives 57. Its
    // exit status is not collected.
    return qlWaitpid(pid, nullptr, 0) == pid ? static_cast<STATUS>(pid) : ERROR;
}

} // namespace

extern "C" {

STATUS qmcCreate(const char *containerId, const char *bundlePath, unsigned int option, struct qmcAttr *)
{
    return qmc::publicCall(ERROR, [&] {
        if (containerId == nullptr || bundlePath == nullptr)
            return qlFail(QMC_EINVAL);
        // Declared outside the branch because bundlePath may point into it until the request has
        // been sent.
        QlMalloced<char> absolute;
        if (bundlePath[0] != '/') {
            // The daemon is another process with its own working directory, so a relative path is
            // resolved here: "b1" called from /work is sent as "/work/b1". The bundle must exist
            // for this to succeed, and realpath leaves the reason when it does not.
            absolute.reset(realpath(bundlePath, nullptr));
            if (!absolute)
                return ERROR;
            bundlePath = absolute.get();
        }
        auto t = qmc::table<qmc::Create>();
        t[qmc::Create::containerId].value.string = containerId;
        t[qmc::Create::bundle].value.string = bundlePath;
        t[qmc::Create::option].value.integer = option;
        Reply reply;
        return daemonRequest(QMC_CREATE, t, &reply);
    });
}

STATUS qmcStart(const char *containerId, unsigned int option)
{
    return qmc::publicCall(ERROR, [&] {
        if (containerId == nullptr)
            return qlFail(QMC_EINVAL);
        auto t = qmc::table<qmc::Start>();
        t[qmc::Start::containerId].value.string = containerId;
        t[qmc::Start::option].value.integer = option;
        // Has to outlive qmcContextStart, which spawns with texts borrowed from this reply.
        Reply reply;
        // The daemon is asked first; nothing is spawned when it refuses the start.
        if (daemonRequest(QMC_START, t, &reply) != OK)
            return ERROR;
        return qmcContextStart(containerId, option, reply.body);
    });
}

STATUS qmcKill(const char *containerId, int signo, unsigned int option)
{
    return qmc::publicCall(ERROR, [&] {
        if (containerId == nullptr)
            return qlFail(QMC_EINVAL);
        auto t = qmc::table<qmc::Kill>();
        t[qmc::Kill::containerId].value.string = containerId;
        // The signal number is passed on without a range check here, so judging it is left to the
        // daemon's side.
        t[qmc::Kill::signo].value.integer = signo;
        t[qmc::Kill::option].value.integer = option;
        Reply reply;
        return daemonRequest(QMC_KILL, t, &reply);
    });
}

STATUS qmcDelete(const char *containerId, unsigned int option)
{
    return qmc::publicCall(ERROR, [&] {
        if (containerId == nullptr)
            return qlFail(QMC_EINVAL);
        auto t = qmc::table<qmc::Delete>();
        t[qmc::Delete::containerId].value.string = containerId;
        t[qmc::Delete::option].value.integer = option;
        Reply reply;
        // As with kill, the daemon's verdict is the whole result; no local state of the container
        // has to be cleaned up.
        return daemonRequest(QMC_DELETE, t, &reply);
    });
}

char *qmcState(const char *containerId)
{
    return qmc::publicCall(static_cast<char *>(nullptr), [&]() -> char * {
        if (containerId == nullptr) {
            errnoSet(QMC_EINVAL);
            return nullptr;
        }
        auto t = qmc::table<qmc::State>();
        t[qmc::State::containerId].value.string = containerId;
        Reply reply;
        if (daemonRequest(QMC_STATE, t, &reply) != OK)
            return nullptr;
        // The state comes back wrapped in an array; only its first element is printed, so the
        // caller gets the element and not the array.
        const cJSON *state = reply.body ? cJSON_GetArrayItem(reply.body, 0) : nullptr;
        if (state == nullptr) {
            errnoSet(QMC_EBADMSG);
            return nullptr;
        }
        return printed(state, false);
    });
}

char *qmcList(void)
{
    return qmc::publicCall(static_cast<char *>(nullptr), []() -> char * {
        Reply reply;
        // This request has no parameters, hence the NULL table with count 0.
        if (daemonRequest(QMC_LIST, nullptr, 0, &reply) != OK)
            return nullptr;
        // Also catches a missing body. An empty array passes and prints as "[]", so having no
        // containers is not an error.
        if (!cJSON_IsArray(reply.body)) {
            errnoSet(QMC_EBADMSG);
            return nullptr;
        }
        return printed(reply.body, false);
    });
}

char *qmcContainerInfoGet(const char *containerId)
{
    return qmc::publicCall(static_cast<char *>(nullptr), [&]() -> char * {
        if (containerId == nullptr) {
            errnoSet(QMC_EINVAL);
            return nullptr;
        }
        auto t = qmc::table<qmc::Inspect>();
        t[qmc::Inspect::containerId].value.string = containerId;
        Reply reply;
        if (daemonRequest(QMC_INSPECT, t, &reply) != OK)
            return nullptr;
        if (!cJSON_IsArray(reply.body)) {
            errnoSet(QMC_EBADMSG);
            return nullptr;
        }
        // Prints the whole array with line breaks and indentation, unlike qmcState, which prints
        // one element compactly.
        return printed(reply.body, true);
    });
}

STATUS qmcUnpack(const char *bundlePath, const char *ociPath, const char *tag, unsigned int option,
                 const QMC_BUNDLE_ATTR *attr)
{
    return qmc::publicCall(ERROR, [&] {
        // tag and attr may be NULL and are passed on as they are; only the two paths are required.
        if (!bundlePath || !ociPath)
            return qlFail(EINVAL);
        return qmcImageUnpack(bundlePath, ociPath, tag, option, attr);
    });
}

char *qmcImageInfoGet(const char *ociPath)
{
    return qmc::publicCall(static_cast<char *>(nullptr), [&]() -> char * {
        if (!ociPath) {
            errnoSet(EINVAL);
            return nullptr;
        }
        QlCJson array(cJSON_CreateArray());
        if (!array) {
            errnoSet(QMC_ENOMEM);
            return nullptr;
        }
        // The inspection returns its error number as a value, so it is put into the task's error
        // number here. Entries already added to the array are discarded on failure.
        int err = qmcImageInspect(ociPath, array.get());
        if (err != 0) {
            errnoSet(err);
            return nullptr;
        }
        char *text = cJSON_Print(array.get());
        if (!text)
            errnoSet(QMC_ENOMEM);
        return text;
    });
}

} // extern "C"
