/* qmcRuntimeClient.h - a client's request to the runtime daemon and the wait for its reply.
 *
 * One call at a time per process: the reply queue is named from the process id alone. Every wait is
 * bounded (QMC_CALL_TIMEOUT_SECONDS per step, on a monotonic clock), so a busy, hung or vanished
 * daemon costs the caller at most that long.
 */
#ifndef QMC_RUNTIME_CLIENT_H
#define QMC_RUNTIME_CLIENT_H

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
 * daemon serves "/qmc") or 0 (the exchange failed: the reply queue could not be made, the request
 * could not be sent, no whole reply arrived in time, or the reply did not answer this request). */
STATUS qmcCall(int cmdId, const qmcParam *params, unsigned int count, char **pReply);

/* Receives one whole reply frame from q, waiting up to timeout ticks for each piece; the frame has a
 * spare byte behind its text for a terminator. NULL when a piece is missing or does not fit the frame
 * the first piece announces. The caller frees the frame. */
qmcMessage *qmcMessageRecv(MSG_Q_ID q, int timeout);

#ifdef __cplusplus
}

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace qmc {

/* Puts a reply frame together from its pieces, refusing any piece that does not fit the frame the
 * first one announces (a short header, a length above the reply limit, or more bytes than
 * announced). */
class ReplyAssembler {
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

} // namespace qmc
#endif

#endif /* QMC_RUNTIME_CLIENT_H */
