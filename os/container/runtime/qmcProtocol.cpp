/* qmcProtocol.cpp - queue names, the frame writer and reader, the tables of the objects the frames
 * carry, and the reply's writer and reader, which the runtime's clients and its daemon share. */
#include "qmcProtocol.h"

#include "qmcInternal.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <unistd.h>

namespace {

// Turns request and reply texts into frames and back, and gives both sides one spelling of each
// object's JSON member names. A frame laid out by qmcFrameWrite can go out through qmcFrameSend,
// which cuts it into messages. On receipt, qmcRequestDecode checks a one-message request in place,
// while FrameReader::add collects a reply's pieces until COMPLETE; both rely on
// qmcFrameHeaderRead, with different length limits. Reply text comes from replyText or
// emptyReplyText and, once parsed, is read by qmcResponseCheck through the same table<Reply>. The
// functions share no mutable state; a FrameReader holds the frame it is building.
constexpr char kReplyPrefix[] = QMC_DAEMON_QUEUE "-u-";

static_assert(sizeof(qmcMessage) == QMC_MSG_HEADER_SIZE, "the frame header is 136 bytes");
static_assert(QMC_MSG_HEADER_SIZE + QMC_REQUEST_DATA_MAX < QMC_MSG_SIZE, "a request and its terminator fit one message");
static_assert(QMC_CALL_TAG_OFFSET + QMC_CALL_TAG_SIZE == QMC_MSG_NAME_SIZE, "the tag ends the name field");

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/* Ticks from start to now on the monotonic clock. */
long ticksSince(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives 1000 - 800
    // = 200 ms.
    long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    return ms * sysClkRateGet() / 1000;
}

} // namespace

namespace qmc {

// The first piece must hold the whole header, as its dataLen fixes the frame's size; later pieces
// are appended as raw bytes. With dataLen 3000 the total is 3136, filled by pieces of 2048 and
// 1088. One reader serves one frame, because release() does not reset have_.
FrameReader::Result FrameReader::add(const char *piece, size_t len)
{
    if (!buf_) {
        qmcMessage hdr;
        if (qmcFrameHeaderRead(piece, len, QMC_REPLY_DATA_MAX, &hdr) != OK)
            return BAD;
        total_ = QMC_MSG_HEADER_SIZE + hdr.dataLen;
        // One byte more than the frame, for the NUL written on completion.
        buf_.reset(static_cast<char *>(malloc(total_ + 1)));
        if (!buf_)
            return BAD;
    }
    // have_ does not pass total_, so the subtraction cannot wrap; a non-empty piece after COMPLETE
    // is refused here too.
    if (len > total_ - have_)
        return BAD;
    memcpy(buf_.get() + have_, piece, len);
    have_ += len;
    if (have_ < total_)
        return NEED_MORE;
    buf_.get()[total_] = '\0';
    return COMPLETE;
}

} // namespace qmc

extern "C" {

// Process 4711 gives "/qmc-u-4711", which needs 12 bytes with its NUL. On ERROR buf may hold a cut
// name. The pid is not checked: 0 yields a name that qmcReplyQueuePid rejects.
STATUS qmcReplyQueueName(char *buf, size_t size, long pid)
{
    int n = snprintf(buf, size, QMC_REPLY_QUEUE_FORMAT, QMC_DAEMON_QUEUE, pid);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return qlFail(QMC_ENAMETOOLONG);
    return OK;
}

pid_t qmcReplyQueuePid(const char *name)
{
    if (name == nullptr || strncmp(name, kReplyPrefix, sizeof kReplyPrefix - 1) != 0)
        return 0;
    const char *digits = name + sizeof kReplyPrefix - 1;
    // Also refuses a name with nothing behind the prefix, and keeps one pid from having several
    // spellings, such as 12 and 012.
    if (digits[0] < '1' || digits[0] > '9')
        return 0;
    long long pid = 0;
    for (const char *d = digits; *d != '\0'; d++) {
        if (!isDigit(*d))
            return 0;
        pid = pid * 10 + (*d - '0');
        // Tested after each digit, so a long run of digits returns before the long long could
        // overflow.
        if (pid > INT_MAX)
            return 0;
    }
    return static_cast<pid_t>(pid);
}

// Compares the link text of each descriptor with name. FALSE also covers a process whose
// descriptor directory cannot be opened, so it does not prove that the process is gone.
BOOL qmcQueueHeldBy(pid_t pid, const char *name)
{
    char dirPath[64];
    snprintf(dirPath, sizeof dirPath, "/proc/%ld/fd", static_cast<long>(pid));
    DIR *dir = opendir(dirPath);
    if (dir == nullptr)
        return FALSE;
    bool held = false;
    char link[QMC_MSG_NAME_SIZE + 1];
    while (!held) {
        struct dirent *e = readdir(dir);
        if (e == nullptr)
            break;
        ssize_t n = readlinkat(dirfd(dir), e->d_name, link, sizeof link - 1);
        // "." and ".." are not links and end up here, as does a descriptor closed since it was
        // listed.
        if (n <= 0)
            continue;
        link[n] = '\0';
        held = strcmp(link, name) == 0;
    }
    closedir(dir);
    return held ? TRUE : FALSE;
}

// nameField must be readable for its full 128 bytes, not just up to its NUL, because the call's
// tag sits behind the name. The result leaves out the zero fill: the longest request, 1911 bytes
// in a 2048-byte buffer, returns 2047 and leaves one zero byte as terminator.
size_t qmcFrameWrite(char *buf, size_t size, const char *nameField, int32_t cmdId, const char *text, size_t len)
{
    // The size test comes first so that size - QMC_MSG_HEADER_SIZE cannot wrap.
    if (size < QMC_MSG_HEADER_SIZE || len > size - QMC_MSG_HEADER_SIZE || len > UINT32_MAX) {
        errnoSet(QMC_ENAMETOOLONG);
        return 0;
    }
    qmcMessage hdr;
    memcpy(hdr.name, nameField, QMC_MSG_NAME_SIZE);
    hdr.cmdId = cmdId;
    hdr.dataLen = static_cast<uint32_t>(len);
    memcpy(buf, &hdr, QMC_MSG_HEADER_SIZE);
    memcpy(buf + QMC_MSG_HEADER_SIZE, text, len);
    memset(buf + QMC_MSG_HEADER_SIZE + len, 0, size - QMC_MSG_HEADER_SIZE - len);
    return QMC_MSG_HEADER_SIZE + len;
}

// A 5000-byte frame goes out as 2048, 2048 and 904 bytes. If a later piece fails, the earlier ones
// have already been sent, so the receiver may be left with an incomplete frame.
STATUS qmcFrameSend(MSG_Q_ID q, const char *frame, size_t size, int ticks)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (size_t off = 0; off < size; off += QMC_MSG_SIZE) {
        // One time budget covers the whole frame: each piece waits for what the earlier ones left.
        // With ticks of 0 or less nothing is sent.
        long left = ticks - ticksSince(start);
        if (left <= 0)
            return qlFail(ETIMEDOUT);
        size_t piece = size - off < QMC_MSG_SIZE ? size - off : QMC_MSG_SIZE;
        if (msgQSend(q, frame + off, piece, static_cast<int>(left), 0) != OK)
            return ERROR;
    }
    return OK;
}

// Does not compare dataLen with len, since a reply's first piece may carry just part of the text;
// qmcRequestDecode makes that comparison itself. *hdr may be overwritten even on ERROR.
STATUS qmcFrameHeaderRead(const char *msg, size_t len, uint32_t maxData, qmcMessage *hdr)
{
    if (msg == nullptr || len < QMC_MSG_HEADER_SIZE)
        return qlFail(QMC_EBADMSG);
    memcpy(hdr, msg, QMC_MSG_HEADER_SIZE);
    if (hdr->dataLen > maxData || memchr(hdr->name, '\0', QMC_MSG_NAME_SIZE) == nullptr)
        return qlFail(QMC_EBADMSG);
    return OK;
}

// *req is filled after the last check, so a refused message leaves it untouched. The view is valid
// as long as msg is, and its text is bounded by dataLen, not by a checked terminator.
STATUS qmcRequestDecode(const char *msg, size_t len, qmcRequest *req)
{
    if (msg == nullptr || req == nullptr)
        return qlFail(QMC_EINVAL);
    qmcMessage hdr;
    if (qmcFrameHeaderRead(msg, len, QMC_REQUEST_DATA_MAX, &hdr) != OK)
        return ERROR;
    if (hdr.dataLen > len - QMC_MSG_HEADER_SIZE)
        return qlFail(QMC_EBADMSG);
    // msg can be read as a string here: the name is the frame's first field and the header check
    // found its NUL.
    if (qmcReplyQueuePid(msg) == 0)
        return qlFail(QMC_EINVAL);
    req->cmdId = hdr.cmdId;
    req->replyName = msg;
    req->data = msg + QMC_MSG_HEADER_SIZE;
    req->dataLen = hdr.dataLen;
    return OK;
}

// An object that cannot be read counts as error -1, like a missing "errno". A nonzero "errno"
// gives ERROR but still hands out the body. Either output pointer may be NULL; with a NULL reply
// *pErrno is left unset.
STATUS qmcResponseCheck(const cJSON *reply, int *pErrno, cJSON **pBody)
{
    using qmc::Reply;
    auto t = qmc::table<Reply>();
    if (reply == nullptr) {
        if (pBody != nullptr)
            *pBody = nullptr;
        return qlFail(QMC_EINVAL);
    }
    STATUS st = qmcParamObjGet(reply, t.members, t.count);
    int err = st == OK ? static_cast<int>(t[Reply::errorNumber].value.integer) : -1;
    if (pErrno != nullptr)
        *pErrno = err;
    if (pBody != nullptr)
        *pBody = st == OK ? t[Reply::body].value.object : nullptr;
    return err == 0 ? OK : ERROR;
}

} // extern "C"

namespace qmc {

namespace {

// This helper and the three below set the union member that matches the type tag, so a table entry
// cannot pair a type with another type's default.
constexpr qmcParam text(const char *name)
{
    return {STRING, name, {.string = nullptr}, 0};
}

constexpr qmcParam texts(const char *name)
{
    return {STRING_ARRAY, name, {.strings = nullptr}, 0};
}

constexpr qmcParam number(const char *name, int64_t value = 0)
{
    return {INTEGER, name, {.integer = value}, 0};
}

constexpr qmcParam object(const char *name)
{
    return {OBJECT, name, {.object = nullptr}, 0};
}

/* The member that names the container in most requests. */
constexpr const char *kContainerId = "containerId";

} // namespace

template <>
Table<Create> table<Create>()
{
    return makeTable<Create>({{Create::containerId, text(kContainerId)},
                              {Create::bundle, text("bundle")},
                              {Create::option, number("option")}});
}

template <>
Table<Start> table<Start>()
{
    return makeTable<Start>({{Start::containerId, text(kContainerId)}, {Start::option, number("option")}});
}

// A request without "signo" reads as QL_SIGTERM, the default kept for an absent member.
template <>
Table<Kill> table<Kill>()
{
    return makeTable<Kill>({{Kill::containerId, text(kContainerId)},
                            {Kill::signo, number("signo", QL_SIGTERM)},
                            {Kill::option, number("option")}});
}

template <>
Table<Delete> table<Delete>()
{
    return makeTable<Delete>({{Delete::containerId, text(kContainerId)}, {Delete::option, number("option")}});
}

template <>
Table<State> table<State>()
{
    return makeTable<State>({{State::containerId, text(kContainerId)}});
}

// The JSON name here is "Id", unlike the "containerId" of the other request tables.
template <>
Table<Inspect> table<Inspect>()
{
    return makeTable<Inspect>({{Inspect::containerId, text("Id")}});
}

template <>
Table<StoreHandle> table<StoreHandle>()
{
    return makeTable<StoreHandle>(
        {{StoreHandle::containerId, text(kContainerId)}, {StoreHandle::handle, number("handle")}});
}

template <>
Table<Spawn> table<Spawn>()
{
    return makeTable<Spawn>({{Spawn::appPath, text("appPath")},
                             {Spawn::arg, texts("arg")},
                             {Spawn::env, texts("env")},
                             {Spawn::option, number("option")},
                             {Spawn::priority, number("priority")},
                             {Spawn::stackSize, number("stackSize")},
                             {Spawn::taskOption, number("taskOption")},
                             {Spawn::nsId, number("nsId")},
                             {Spawn::cwd, text("cwd")},
                             {Spawn::posixFlags, number("posixFlags")}});
}

/* "errno" reads -1 when the reply lacks it, which no request succeeds with. */
template <>
Table<Reply> table<Reply>()
{
    return makeTable<Reply>({{Reply::errorNumber, number("errno", -1)}, {Reply::body, object("body")}});
}

template <>
Table<ContainerState> table<ContainerState>()
{
    return makeTable<ContainerState>({{ContainerState::ociVersion, text("ociVersion")},
                                      {ContainerState::id, text("id")},
                                      {ContainerState::status, number("status")},
                                      {ContainerState::bundle, text("bundle")}});
}

// Shares names with Spawn but in another order: stackSize follows taskOption here and precedes it
// there, so an index from one table does not fit the other.
template <>
Table<HostConfig> table<HostConfig>()
{
    return makeTable<HostConfig>({{HostConfig::option, number("option")},
                                  {HostConfig::priority, number("priority")},
                                  {HostConfig::taskOption, number("taskOption")},
                                  {HostConfig::stackSize, number("stackSize")}});
}

// The caller still owns body afterwards, whether or not a text was made.
char *replyText(int err, cJSON *body)
{
    if (body == nullptr)
        return nullptr;
    auto t = table<Reply>();
    t[Reply::errorNumber].value.integer = err;
    t[Reply::body].value.object = body;
    QlCJson reply(qmcParamObjInit(t.members, t.count));
    return reply ? cJSON_PrintUnformatted(reply.get()) : nullptr;
}

// Takes the member names from table<Reply>, so it stays in step with what qmcResponseCheck reads.
// Error 7 gives {"errno":7,"body":[]}, 21 characters, so size must be at least 22. When 0 is
// returned buf may hold a cut text.
size_t emptyReplyText(char *buf, size_t size, int err)
{
    const auto t = table<Reply>();
    int n = snprintf(buf, size, R"({"%s":%d,"%s":[]})", t[Reply::errorNumber].name, err, t[Reply::body].name);
    return n < 0 || static_cast<size_t>(n) >= size ? 0 : static_cast<size_t>(n);
}

} // namespace qmc
