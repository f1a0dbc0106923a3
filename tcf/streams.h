/* Stream primitives. InputStream and OutputStream are plain records with a byte window for the
 * fast path and function slots filled by the implementation; items are ints: 0-255 data bytes,
 * MARKER_EOM (end of message), MARKER_EOS (end of stream). Also the text writers every message
 * writer uses, and three auxiliary streams: ByteBufferStream (collects output in memory), the
 * memory input stream, and TeeInputStream (copies what it reads). Dispatch thread only. */
#ifndef TCF_STREAMS_H
#define TCF_STREAMS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MARKER_EOM (-1)
#define MARKER_EOS (-2)
/* The framing escape byte: a data byte here, but never stored through a fast path. */
#define ESC 3

typedef struct InputStream {
    unsigned char * cur; /* next unread data byte of the window */
    unsigned char * end; /* end of the window */
    int (*read)(struct InputStream * inp);
    int (*peek)(struct InputStream * inp);
} InputStream;

typedef struct OutputStream {
    int supports_zero_copy;
    unsigned char * cur; /* next free byte of the direct buffer, NULL when there is none */
    unsigned char * end;
    void (*write)(struct OutputStream * out, int item);
    void (*write_block)(struct OutputStream * out, const char * bytes, size_t size);
    ssize_t (*splice_block)(struct OutputStream * out, int fd, size_t size, int64_t * offset);
} OutputStream;

static inline int read_stream(InputStream * inp) {
    return inp->cur < inp->end ? *inp->cur++ : inp->read(inp);
}

static inline int peek_stream(InputStream * inp) {
    return inp->cur < inp->end ? *inp->cur : inp->peek(inp);
}

static inline void write_stream(OutputStream * out, int item) {
    if (item >= 0 && item != ESC && out->cur < out->end) *out->cur++ = (unsigned char)item;
    else out->write(out, item);
}

void write_text(OutputStream * out, const char * text);
void write_field(OutputStream * out, const char * text);

#define BYTE_BUFFER_INLINE 256

typedef struct ByteBufferStream {
    OutputStream out;
    char inline_buf[BYTE_BUFFER_INLINE];
    char * mem;      /* heap buffer, NULL until the inline buffer overflows */
    size_t length;   /* bytes collected */
    size_t capacity; /* size of the heap buffer */
} ByteBufferStream;

OutputStream * byte_buffer_stream_init(ByteBufferStream * stream);
/* Hands the bytes over as one heap block (data != NULL) or drops them; *size gets the length.
 * The stream is empty afterwards and may be reused. */
void byte_buffer_stream_take(ByteBufferStream * stream, char ** data, size_t * size);

InputStream * memory_input_stream_init(InputStream * stream, const void * data, size_t size);

typedef struct TeeInputStream {
    InputStream inp;
    InputStream * source;
    OutputStream * copy;
} TeeInputStream;

InputStream * tee_input_stream_init(TeeInputStream * tee, InputStream * source, OutputStream * copy);

#ifdef __cplusplus
}
#endif

#endif
