/* Input buffer of a channel: a ring that asynchronous reads fill, a decoder that looks at every
 * received byte once to count whole messages and notice the end of the stream, and the reader
 * that serves the channel's InputStream from the ring, turning the escape sequences 3 0, 3 1 and
 * 3 2 into the data byte 3, MARKER_EOM and MARKER_EOS. The ring doubles while one message does
 * not fit, up to 16 MB; a message that does not fit even then is refused (the stream ends with
 * ERR_BUFFER_OVERFLOW) instead of being read synchronously. Dispatch thread only. */
#ifndef TCF_CHANNEL_INBUF_H
#define TCF_CHANNEL_INBUF_H

#include <stddef.h>

#include "channel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IN_BUFFER_INITIAL_SIZE 16384
#define IN_BUFFER_MAX_SIZE ((size_t)16 << 20)

#define IN_BUFFER_IDLE 0
#define IN_BUFFER_POSTED 1
#define IN_BUFFER_HANDLING 2

typedef struct InputBuffer {
    size_t size;
    unsigned char * ring;
    unsigned char * wpos;
    TcfChannel * channel;
    int decoder_esc;
    int reader_esc;
    int eos;
    int message_count;
    int handling;
    void (*post_read)(struct InputBuffer * buffer, unsigned char * start, size_t size);
    void (*wait_read)(struct InputBuffer * buffer);
    void (*trigger_message)(struct InputBuffer * buffer);
    int error; /* why the stream ended early (ERR_BUFFER_OVERFLOW), else 0 */
} InputBuffer;

void in_buffer_init(InputBuffer * buffer, TcfChannel * channel);
void in_buffer_free(InputBuffer * buffer);
void in_buffer_request_read(InputBuffer * buffer);
void in_buffer_data_arrived(InputBuffer * buffer, size_t count);
int in_buffer_next_char(InputBuffer * buffer, int peek);
int in_buffer_message_ready(InputBuffer * buffer);
void in_buffer_reset(InputBuffer * buffer);
/* Free contiguous room at the write position (0 after the end of stream). */
size_t in_buffer_free_space(InputBuffer * buffer);
/* Ring bytes of all input buffers beyond their initial size. */
size_t in_buffer_total_grown(void);
/* Drops unread data and goes back to the initial ring; only with no read posted into the ring. */
void in_buffer_shrink(InputBuffer * buffer);

#ifdef __cplusplus
}
#endif

#endif
