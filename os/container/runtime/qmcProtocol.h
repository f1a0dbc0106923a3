/* qmcProtocol.h - the protocol between the runtime's clients and its daemon: command ids, the frame
 * that carries a request or a reply over the message queues, the queue names, and the one frame
 * writer and reader both sides use.
 *
 * A request is one queue message of QMC_MSG_SIZE bytes to the daemon's queue "/qmc": the 136-byte
 * header (the client's reply-queue name with the call's tag behind it, the command id, the text
 * length) and the request object's JSON text. The reply {"errno": number, "body": array} is one frame
 * of header and text on the client's own queue "/qmc-u-<pid>", sent in as many pieces of at most one
 * message as it needs. A reply whose text would pass QMC_REPLY_DATA_MAX is not cut: the daemon answers
 * with "errno" QMC_E2BIG instead.
 */
#ifndef QMC_PROTOCOL_H
#define QMC_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "qmcRuntime.h"
#include "qmcRuntimeCSLib.h"
#include "quilmar.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    QMC_CREATE = 0,
    QMC_START = 1,
    QMC_KILL = 2,
    QMC_DELETE = 3,
    QMC_STATE = 4,
    QMC_LIST = 5,
    QMC_UNPACK = 6,
    QMC_INSPECT = 7,
    QMC_STORE_STATE = 8,
    QMC_ALIVE = 9
} qmcCmdType;

#define QMC_DAEMON_QUEUE "/qmc"
#define QMC_DAEMON_QUEUE_DEPTH 32
#define QMC_MSG_SIZE 2048          /* one queue message */
#define QMC_MSG_NAME_SIZE 128      /* the reply-queue name field, NUL-terminated */
#define QMC_MSG_HEADER_SIZE 136
#define QMC_REQUEST_DATA_MAX 1911  /* a request's text fits one message behind the header */
/* A reply's text: a list of every container or an inspect object of a large configuration spans as
 * many messages as it needs up to this length. */
#define QMC_REPLY_DATA_MAX (16u * 1024u * 1024u - 1u)
#define QMC_REPLY_QUEUE_FORMAT "%s-u-%ld"
/* The name field's last bytes, behind the name's terminator, carry the client's tag for one call.
 * The daemon echoes the whole field, so a client can tell its call's reply from a late reply to an
 * earlier call of the same process (the queue name alone is reused by every call). */
#define QMC_CALL_TAG_OFFSET 112
#define QMC_CALL_TAG_SIZE 16

/* The frame, in the host's byte order. */
typedef struct qmcMessage {
    char name[QMC_MSG_NAME_SIZE];
    int32_t cmdId;
    uint32_t dataLen;
    char data[]; /* dataLen bytes of JSON text, without terminator */
} qmcMessage;

/* ---- Queue names ------------------------------------------------------------------------------ */

/* Writes the reply-queue name of process pid ("/qmc-u-<pid>") into buf; ERROR with 26 when it does
 * not fit. */
STATUS qmcReplyQueueName(char *buf, size_t size, long pid);

/* The process id a reply-queue name stands for: the name must be exactly "/qmc-u-" followed by a
 * positive decimal number without leading zeros that a pid can hold. 0 for any other text, the
 * daemon's own queue included. */
pid_t qmcReplyQueuePid(const char *name);

/* Whether process pid has a descriptor of the queue name open (seen under /proc). */
BOOL qmcQueueHeldBy(pid_t pid, const char *name);

/* ---- Writing frames --------------------------------------------------------------------------- */

/* Writes a frame into buf (size bytes): the name field copied whole from nameField
 * (QMC_MSG_NAME_SIZE bytes), cmdId, the length and the len bytes of text; the rest of buf is zeroed.
 * The frame's length (QMC_MSG_HEADER_SIZE + len), or 0 with 26 when it does not fit buf. */
size_t qmcFrameWrite(char *buf, size_t size, const char *nameField, int32_t cmdId, const char *text, size_t len);

/* Sends the size bytes at frame to q in consecutive pieces of at most one message, each waiting for
 * room until `ticks` after the first piece. OK, or ERROR with the send's reason (a piece that found
 * no room in time included). */
STATUS qmcFrameSend(MSG_Q_ID q, const char *frame, size_t size, int ticks);

/* ---- Reading frames --------------------------------------------------------------------------- */

/* Checks the header at msg (len bytes received): it is whole, its name is terminated within the
 * field, and dataLen is at most maxData. OK with *hdr filled, else ERROR with 77. */
STATUS qmcFrameHeaderRead(const char *msg, size_t len, uint32_t maxData, qmcMessage *hdr);

/* A request frame as received, checked: the view points into the caller's buffer. */
typedef struct qmcRequest {
    int32_t cmdId;
    const char *replyName; /* the whole name field (QMC_MSG_NAME_SIZE bytes), the name terminated */
    const char *data;
    uint32_t dataLen;
} qmcRequest;

/* Checks a received request message of len bytes: the header reads (qmcFrameHeaderRead, at most
 * QMC_REQUEST_DATA_MAX), the text lies within the bytes received, and the name is a reply-queue name
 * (qmcReplyQueuePid). OK and the view filled, else ERROR with 77 (frame) or 22 (name). */
STATUS qmcRequestDecode(const char *msg, size_t len, qmcRequest *req);

/* ---- Reading replies -------------------------------------------------------------------------- */

/* Reads a reply {"errno": number, "body": array}: *pErrno receives "errno" (-1 when missing) and
 * *pBody the "body" item (borrowed, NULL when missing). OK only when "errno" is 0. A NULL reply:
 * ERROR with 22 and a NULL body. */
STATUS qmcResponseCheck(const cJSON *reply, int *pErrno, cJSON **pBody);

#ifdef __cplusplus
}

#include <cstdlib>
#include <memory>

#include "qlGuard.h"

namespace qmc {

/* Closes a queue handle, keeping the error number. */
inline void queueCloseKeep(qlMsgQ *q)
{
    QlErrnoKeep keep;
    msgQClose(q);
}
/* Owns an open queue handle. */
using Queue = QlOwner<qlMsgQ, queueCloseKeep>;

/* Puts a reply frame together from its pieces, refusing any piece that does not fit the frame the
 * first one announces (a header that does not read, or more bytes than announced). */
class FrameReader {
public:
    enum Result { NEED_MORE, COMPLETE, BAD };

    Result add(const char *piece, size_t len);
    /* The whole frame, with a NUL behind its text; ownership passes to the caller (free()). */
    qmcMessage *release() { return reinterpret_cast<qmcMessage *>(buf_.release()); }

private:
    struct Free {
        void operator()(char *p) const { free(p); }
    };
    std::unique_ptr<char, Free> buf_;
    size_t have_ = 0;
    size_t total_ = 0;
};

/* ---- Each command's object ------------------------------------------------------------------- */

/* The members of each command's request object, of the reply, and of the objects a reply's body
 * carries (the start object the client spawns from, a container's state in the state and list
 * replies, an inspect object's "HostConfig"), by their index in the object's table. */
enum class Create : unsigned { containerId, bundle, option, count };
enum class Start : unsigned { containerId, option, count };
enum class Kill : unsigned { containerId, signo, option, count };
enum class Delete : unsigned { containerId, option, count };
enum class State : unsigned { containerId, count };
enum class Inspect : unsigned { containerId, count };
enum class StoreHandle : unsigned { containerId, handle, count };
enum class Spawn : unsigned {
    appPath, arg, env, option, priority, stackSize, taskOption, nsId, cwd, posixFlags, count
};
enum class Reply : unsigned { errorNumber, body, count };
enum class ContainerState : unsigned { ociVersion, id, status, bundle, count };
enum class HostConfig : unsigned { option, priority, taskOption, stackSize, count };

/* One object's table of members (names, types and the values a reader keeps for absent members),
 * read and written by member: the writer sets the values and passes the table to qmcParamObjInit,
 * the reader passes it to qmcParamObjGet. */
template <typename Member>
struct Table {
    static constexpr unsigned int count = static_cast<unsigned int>(Member::count);
    qmcParam members[count];

    qmcParam &operator[](Member m) { return members[static_cast<unsigned int>(m)]; }
    const qmcParam &operator[](Member m) const { return members[static_cast<unsigned int>(m)]; }
};

/* One entry of an object's table: the member it describes, then its name, type and default. */
template <typename Member>
struct Entry {
    Member member;
    qmcParam param;
};

/* Named in makeTable only for entries out of order. It is not constexpr, so such a table does not
 * compile, with this name in the message; it is never called or defined. */
void tableMemberOutOfOrder();

/* An object's table from its entries, one for each member in the order the enum gives them: a table
 * that misses a member or has one too many, or lists them out of order, does not compile (the tables
 * pair names with members by position, so a slip would otherwise read one member under another's
 * name). Write every table through it. */
template <typename Member, size_t N>
consteval Table<Member> makeTable(const Entry<Member> (&entries)[N])
{
    static_assert(N == Table<Member>::count, "an object's table lists each of its members once");
    Table<Member> t{};
    for (unsigned int i = 0; i < N; i++) {
        if (entries[i].member != static_cast<Member>(i))
            tableMemberOutOfOrder();
        t.members[i] = entries[i].param;
    }
    return t;
}

/* The table of object Member with its defaults; the one definition of its members' names and types. */
template <typename Member>
Table<Member> table();

template <> Table<Create> table<Create>();
template <> Table<Start> table<Start>();
template <> Table<Kill> table<Kill>();
template <> Table<Delete> table<Delete>();
template <> Table<State> table<State>();
template <> Table<Inspect> table<Inspect>();
template <> Table<StoreHandle> table<StoreHandle>();
template <> Table<Spawn> table<Spawn>();
template <> Table<Reply> table<Reply>();
template <> Table<ContainerState> table<ContainerState>();
template <> Table<HostConfig> table<HostConfig>();

/* ---- Writing replies ------------------------------------------------------------------------- */

/* The text of the reply {"errno": err, "body": body}, body referenced, not taken (free() the text).
 * NULL when body is NULL or the text cannot be made. */
char *replyText(int err, cJSON *body);

/* Writes the reply {"errno": err, "body": []} into buf without allocating, for an answer that must
 * reach the client when nothing else can be made. Its length, or 0 when it does not fit. */
size_t emptyReplyText(char *buf, size_t size, int err);

} // namespace qmc
#endif

#endif /* QMC_PROTOCOL_H */
