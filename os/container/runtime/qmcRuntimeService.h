/* qmcRuntimeService.h - the runtime daemon: one task that owns the container registry and serves the
 * requests that arrive on the queue "/qmc", one after another.
 *
 * The exported entry point qmcDaemonTask is declared in qmcRuntimeApi.h; this header adds what the daemon does with one received message, for the tests and the fuzz target.
 */
#ifndef QMC_RUNTIME_SERVICE_H
#define QMC_RUNTIME_SERVICE_H

#include "qmcProtocol.h"
#include "qmcRuntimeCSLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest a reply may take to leave: the sender waits for room in the client's queue (which holds one
 * message) until this many seconds after the reply's first piece, so a reply of any length arrives
 * whole and in order while the client reads, and a client that stopped reading holds the daemon up
 * for no longer than its own timeout. */
#define QMC_REPLY_SEND_SECONDS 5

/* Serves one received message of len bytes: a frame that fails qmcRequestDecode, or whose reply
 * queue does not belong to a process that has it open, is dropped; anything else is answered,
 * an unparsable text with 22. */
void qmcMessageProcess(const char *msg, size_t len);

/* Answers the client's queue replyName with {"errno": err, "body": body}: a frame of the request's
 * command id and name, sent in as many pieces of at most one message as it needs. A NULL body (one
 * that could not be made), or a text that cannot be made, is answered with {"errno": 12, "body": []}
 * and a text longer than QMC_REPLY_DATA_MAX with {"errno": 7, "body": []}; the call then fails with
 * that number. ERROR with the queue's reason when nothing could be sent (the queue is gone, or the
 * client took no piece within QMC_REPLY_SEND_SECONDS). */
STATUS qmcReplyMessage(const char *replyName, int32_t cmdId, int err, cJSON *body);

/* The body of the reply to one request, without sending it: *pErr receives the reply's "errno".
 * NULL when no body can be made. */
cJSON *qmcRequestServe(int cmdId, const char *data, size_t dataLen, int *pErr);

#ifdef __cplusplus
}
#endif

#endif /* QMC_RUNTIME_SERVICE_H */
