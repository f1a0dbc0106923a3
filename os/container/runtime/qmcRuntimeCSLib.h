/* qmcRuntimeCSLib.h - what the runtime's clients and its daemon both speak: parameter tables that
 * build and read the JSON objects of requests and replies, the frame that carries them over the
 * message queues, and the names of those queues.
 *
 * A request is one queue message to the daemon's queue "/qmc": a frame of a 136-byte header (the
 * client's reply-queue name, the command id, the text length) and the request object's JSON text.
 * The reply is {"errno": number, "body": array} in one frame on the client's own queue
 * "/qmc-u-<pid>", sent in pieces of at most one queue message each.
 */
#ifndef QMC_RUNTIME_CSLIB_H
#define QMC_RUNTIME_CSLIB_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <cjson/cJSON.h>

#include "qmcRuntime.h"

#include "quilmar.h"
#ifdef __cplusplus
extern "C" {
#endif

/* ---- Parameter tables ------------------------------------------------------------------------- */

typedef enum { INTEGER = 0, STRING = 1, STRING_ARRAY = 2, OBJECT = 3 } paramType;

/* One parameter's value; which member counts is given by the entry's type. */
typedef union qmcData {
    int64_t integer;
    const char *string;
    const char **strings; /* STRING_ARRAY: a vector of `number` texts (NULL-terminated when read) */
    cJSON *object;
} qmcData;

/* One named member of a request or reply object. In a table passed to qmcParamObjGet, value is the
 * default kept when the member is missing. */
typedef struct qmcParam {
    paramType type;
    const char *name;
    qmcData value;
    int number; /* element count of a STRING_ARRAY */
} qmcParam;

/* Builds an object with one member per table entry, in table order (a NULL table gives {}). A NULL
 * text or an empty or NULL vector adds nothing; an OBJECT is added as a reference to the caller's
 * item. NULL with 12 (something could not be made, or a NULL text among a vector's first `number`)
 * or 22 (a member could not be added). */
cJSON *qmcParamObjInit(const qmcParam *params, unsigned int count);

/* Fills the table from the object's members; a missing member (or an empty array) keeps its entry.
 * Texts and OBJECT items are borrowed from the object; a STRING_ARRAY gets a new NULL-terminated
 * vector (free it with qmcParamFree). A member of the wrong type fails with 22, an allocation with 12;
 * on failure the table is left as it was passed. NULL object or table, count 0, or an object that is
 * not a JSON object: 22. */
STATUS qmcParamObjGet(const cJSON *obj, qmcParam *params, unsigned int count);

/* Frees the vectors qmcParamObjGet allocated; defaults the caller supplied must not be vectors of
 * its own (pass tables whose STRING_ARRAY defaults are NULL). */
void qmcParamFree(qmcParam *params, unsigned int count);

/* The value of the first entry whose name begins with name; a zero value when there is none or an
 * argument is NULL. */
qmcData qmcParamValueGetByName(const qmcParam *params, unsigned int count, const char *name);

/* A new array of one text per entry of the NULL-terminated vector (none for NULL); NULL when it
 * cannot be made. */
cJSON *qmcConfigToArray(char *const *vector);

/* Adds to dst, under dstName, a deep copy of src's member srcName, or the empty text when src is NULL
 * or has no such member. ERROR with 22 for a NULL dst or name, 12 when the copy cannot be made. */
STATUS qmcJsonCopy(const cJSON *src, const char *srcName, cJSON *dst, const char *dstName);

/* Reads a reply {"errno": number, "body": array}: *pErrno receives "errno" (-1 when missing) and
 * *pBody the "body" item (borrowed, NULL when missing). OK only when "errno" is 0. A NULL reply:
 * ERROR with 22 and a NULL body. */
STATUS qmcResponseCheck(const cJSON *reply, int *pErrno, cJSON **pBody);

/* ---- Commands, frames and queues -------------------------------------------------------------- */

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
#define QMC_REPLY_DATA_MAX 65535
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

/* Writes the reply-queue name of process pid ("/qmc-u-<pid>") into buf; ERROR with 26 when it does
 * not fit. */
STATUS qmcReplyQueueName(char *buf, size_t size, long pid);

/* The process id a reply-queue name stands for: the name must be exactly "/qmc-u-" followed by a
 * positive decimal number without leading zeros that a pid can hold. 0 for any other text, the
 * daemon's own queue included. */
pid_t qmcReplyQueuePid(const char *name);

/* Whether process pid has a descriptor of the queue name open (seen under /proc). */
BOOL qmcQueueHeldBy(pid_t pid, const char *name);

/* A request frame as received, checked: the view points into the caller's buffer. */
typedef struct qmcRequest {
    int32_t cmdId;
    const char *replyName;
    const char *data;
    uint32_t dataLen;
} qmcRequest;

/* Checks a received request message of len bytes: the header is whole, dataLen is at most
 * QMC_REQUEST_DATA_MAX and no more than the bytes received behind the header, the name is terminated
 * within its field and is a reply-queue name (qmcReplyQueuePid). OK and the view filled, else ERROR
 * with 77 (frame) or 22 (name). */
STATUS qmcRequestDecode(const char *msg, size_t len, qmcRequest *req);

#ifdef __cplusplus
}
#endif

#endif /* QMC_RUNTIME_CSLIB_H */
