/* Streams service: the command layer over virtual streams (subscribe, unsubscribe, read, write,
 * eos, connect, disconnect), their error replies, and the clean-up when a channel closes. The
 * command bodies are exported for the Streams forwarding of proxied channels. Dispatch thread. */
#ifndef TCF_STREAMS_SERVICE_H
#define TCF_STREAMS_SERVICE_H

#include <stdint.h>

#include "channel.h"
#include "protocol.h"
#include "streams.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STREAMS_SERVICE_NAME "Streams"
/* Most bytes one client may have waiting in holding blocks behind a full stream. */
#define STREAMS_HOLD_MAX ((uint64_t)16 << 20)
/* Most stream types one client may subscribe to; past it subscribe fails with 0x20004. */
#define STREAMS_SUBSCRIPTIONS_MAX 256

/* Handlers of the seven Streams commands. */
typedef struct StreamsCommands {
    CommandHandler subscribe;
    CommandHandler unsubscribe;
    CommandHandler read;
    CommandHandler write;
    CommandHandler eos;
    CommandHandler connect;
    CommandHandler disconnect;
} StreamsCommands;

/* Registers the service's own commands on protocol (the server's, and a proxied host's, whose
 * forwarding commands may be registered after them); the first call also sets up the stream
 * tables and the clean-up of closing channels. */
void streams_service_init(ProtocolContext * protocol);
/* Registers handlers for the seven commands on protocol under STREAMS_SERVICE_NAME, in the order
 * subscribe, unsubscribe, read, write, eos, connect, disconnect: the one place that names them. */
void streams_register_commands(ProtocolContext * protocol, const StreamsCommands * handlers);

/* Bodies: 0, or -1 with the error code in errno. A body that returns 0 has replied or queued. */
int streams_subscribe(TcfChannel * channel, const char * type);
int streams_unsubscribe(TcfChannel * channel, const char * type);
int streams_read(TcfChannel * channel, const char * token, const char * id, uint32_t size);
int streams_write(TcfChannel * channel, const char * token, const char * id, int32_t size,
                  InputStream * input);
int streams_eos(TcfChannel * channel, const char * token, const char * id);
int streams_connect(TcfChannel * channel, const char * token, const char * id);
int streams_disconnect(TcfChannel * channel, const char * token, const char * id);

/* Failure replies: "R", token, error; and the read form, which adds null data, 0 lost bytes and
 * no end of stream. */
void streams_reply_error(TcfChannel * channel, const char * token, int error);
void streams_reply_read_failure(TcfChannel * channel, const char * token, int error);

#ifdef __cplusplus
}
#endif

#endif
