/* Virtual streams: byte streams that live inside the server and that clients reach through the
 * Streams service. One side is local code (told of progress by posted events), the other side any
 * number of client channels (answered by the replies to their read and write commands). A stream
 * is remote-read (local code produces, clients read; each byte stays until every client has read
 * past it) or remote-write (clients write, local code consumes; writes that do not fit wait).
 * Streams are named "PYQZVS<n>" on the wire. Dispatch thread only. */
#ifndef TCF_VSTREAM_H
#define TCF_VSTREAM_H

#include <stddef.h>
#include <stdint.h>

#include "channel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VSTREAM_MAGIC 0x29465398u
#define VSTREAM_ACCESS_READ 1  /* remote read: clients read, the local side writes */
#define VSTREAM_ACCESS_WRITE 2 /* remote write: clients write, the local side reads */
/* Added to the access of vstream_create: the stream is named "PYQZVSL<n>", a text that no
 * agent's "PYQZVS<n>" numbering produces, so it stays apart from the streams of an agent that
 * this server proxies. */
#define VSTREAM_ID_APART 4
#define VSTREAM_EVENT_SPACE 1  /* room was freed */
#define VSTREAM_EVENT_DATA 2   /* data arrived */
#define VSTREAM_TEXT_SIZE 256  /* type names, tokens and id texts */
#define VSTREAM_ID_PREFIX "PYQZVS"
#define VSTREAM_APART_ID_PREFIX "PYQZVSL"
/* Most reads one client channel may have waiting for data, over all its streams; past it a read
 * fails with ERR_BUFFER_OVERFLOW. */
#define STREAMS_PENDING_READS_MAX 1024

typedef struct VStream VStream;
typedef void (*VStreamEventCallback)(VStream * stream, int event, void * arg);

struct VStream {
    ChannelLink link; /* stream list, newest first */
    uint32_t magic;
    char type[VSTREAM_TEXT_SIZE];
    uint32_t id;
    int access;
    VStreamEventCallback callback;
    void * arg;
    int refcount;
    int deleted;
    ChannelLink clients; /* VStreamClient.stream_link, newest first */
    uint64_t total;
    unsigned char * buffer;
    uint64_t size; /* requested capacity + 1 */
    uint64_t write_pos;
    uint64_t read_pos;
    int eos;
    int eos_delivered;
    int data_event_pending;
    int space_event_pending;
    int apart; /* named with VSTREAM_APART_ID_PREFIX */
};

typedef struct VStreamClient {
    ChannelLink stream_link;
    ChannelLink channel_link;   /* in its channel's clients, newest first */
    ChannelLink pending_reads;  /* StreamsReadRequest, oldest first */
    ChannelLink pending_writes; /* StreamsWriteRequest, oldest first */
    VStream * stream;
    TcfChannel * channel;
    uint64_t position;
    uint64_t held; /* bytes of this client's pending writes waiting in holding blocks */
} VStreamClient;

typedef struct StreamsReadRequest {
    ChannelLink link;
    VStreamClient * client;
    char token[VSTREAM_TEXT_SIZE];
    uint64_t size;
} StreamsReadRequest;

typedef struct StreamsWriteRequest {
    ChannelLink link;
    VStreamClient * client;
    char token[VSTREAM_TEXT_SIZE];
    unsigned char * data; /* NULL for an end-of-stream request */
    uint64_t done;
    uint64_t size;
    int eos;
} StreamsWriteRequest;

typedef struct StreamsSubscription {
    ChannelLink link;
    char type[VSTREAM_TEXT_SIZE];
    TcfChannel * channel;
} StreamsSubscription;

/* ---- local side ---- */
int vstream_create(const char * type, const char * context_id, size_t size, int access,
                   VStreamEventCallback callback, void * arg, VStream ** out);
int vstream_id_text(VStream * stream, char * buf, size_t size);
/* The live stream with that id text, or NULL with errno ERR_INVALID_CONTEXT. */
VStream * vstream_lookup(const char * id);
/* 0, or -1 with errno ERR_END_OF_FILE once the end of stream has been put. */
int vstream_put_data(VStream * stream, const void * bytes, size_t n, size_t * done, int eos);
int vstream_get_data(VStream * stream, void * buf, size_t n, size_t * got, int * eos);
void vstream_release(VStream * stream);
/* Replaces the local side's callback; NULL stops every further event for the old owner. */
void vstream_set_callback(VStream * stream, VStreamEventCallback callback, void * arg);
uint64_t vstream_buffered(const VStream * stream);
/* Starts stream ids again at 0 when no stream record is left, so a process that runs many
 * independent sessions (a fuzz harness) sees the same ids in each. Returns 1 when it did, 0 while
 * some stream still exists (its id must stay unique). */
int vstream_reset_ids(void);

/* ---- client side (Streams service) ---- */
VStreamClient * vstream_client_new(VStream * stream, TcfChannel * channel);
/* Deleted streams included; NULL with errno "No such stream: %s". */
VStreamClient * vstream_client_find(TcfChannel * channel, const char * id);
void vstream_client_dispose(VStreamClient * client);
/* Queues a read that found no data: 0, or -1 with errno ERR_BUFFER_OVERFLOW when the client's
 * channel already has STREAMS_PENDING_READS_MAX reads waiting. */
int vstream_queue_read(VStreamClient * client, const char * token, uint64_t size);
void vstream_send_read_reply(VStreamClient * client, const char * token, uint64_t asked);
void vstream_update_read_position(VStream * stream);
void vstream_finish_write(StreamsWriteRequest * request, int error);

/* Collections shared with the Streams service. */
ChannelLink * vstream_subscriptions(void);
void vstream_init_tables(void);
/* The channel's newest client, NULL when it has none; clients are kept per channel, so finding a
 * channel's costs nothing for the others'. */
VStreamClient * vstream_channel_first_client(TcfChannel * channel);

#ifdef __cplusplus
}
#endif

#endif
