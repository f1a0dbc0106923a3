/* qmcRuntimeClient.h - a client's request to the runtime daemon and the wait for its reply (the
 * exported qmcDaemonIsAlive, declared in qmcRuntimeApi.h, is one such call).
 *
 * One call at a time per process: the reply queue is named from the process id alone. Every wait is
 * bounded (QMC_CALL_TIMEOUT_SECONDS per step, on a monotonic clock), so a busy, hung or vanished
 * daemon costs the caller at most that long.
 */
#ifndef QMC_RUNTIME_CLIENT_H
#define QMC_RUNTIME_CLIENT_H

#include "qmcProtocol.h"
#include "qmcRuntimeCSLib.h"

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QMC_CALL_TIMEOUT_SECONDS 5

/* Sends command cmdId with the object the table describes to the daemon and waits for the reply.
 * OK with, when pReply is not NULL, a new NUL-terminated text of the reply's JSON (the caller frees
 * it). ERROR with 12 (the request cannot be built or is longer than one message), 0xdf001f (no
 * daemon serves "/qmc"), 13 ("/qmc" is not this user's to use, or not a queue of root's or this
 * user's with mode 0600, so not the daemon's), the reply queue's reason when it cannot be made (17:
 * another user's queue holds its name), or 0 (the exchange failed: the request could not be sent,
 * or no whole reply to this request arrived in time). */
STATUS qmcCall(int cmdId, const qmcParam *params, unsigned int count, char **pReply);

/* Receives one whole reply frame from q, waiting up to timeout ticks for each piece; the frame has a
 * spare byte behind its text for a terminator. NULL when a piece is missing or does not fit the frame
 * the first piece announces. The caller frees the frame. */
qmcMessage *qmcMessageRecv(MSG_Q_ID q, int timeout);

#ifdef __cplusplus
}
#endif

#endif /* QMC_RUNTIME_CLIENT_H */
