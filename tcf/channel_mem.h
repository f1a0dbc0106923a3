/* In-memory channel kind: a TcfChannel whose received bytes are handed in by the caller (framed
 * exactly as on a socket, decoded by the input buffer) and whose output is collected, framed,
 * in memory. Lets protocol behaviour be checked byte for byte without sockets. */
#ifndef TCF_CHANNEL_MEM_H
#define TCF_CHANNEL_MEM_H

#include <stddef.h>

#include "channel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MemChannel MemChannel;

MemChannel * mem_channel_new(int incoming);
TcfChannel * mem_channel_of(MemChannel * mc);
/* Bytes as they would arrive on the wire (framed); the peer's end of file is feed_eof. */
void mem_channel_feed(MemChannel * mc, const void * bytes, size_t count);
void mem_channel_feed_eof(MemChannel * mc);
/* Hands over the framed bytes written so far (heap block, loc_free) and empties the collector. */
char * mem_channel_take_output(MemChannel * mc, size_t * size);
/* Number of references held (the creation reference included); 0 once deleted is not visible. */
int mem_channel_refcount(MemChannel * mc);
/* Frees the record after the channel is deleted by its last unlock: the caller's handle stays
 * valid until mem_channel_dispose. */
void mem_channel_dispose(MemChannel * mc);
int mem_channel_deleted(MemChannel * mc);

#ifdef __cplusplus
}
#endif

#endif
