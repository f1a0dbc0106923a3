/* Text writers, the byte-buffer output stream, the memory input stream and the tee stream. */
#include "streams.h"

#include <cstring>

#include "memory.h"

namespace {

/* Writes a text through the direct buffer where it can, and through write for the escape byte
 * and when the buffer is full. */
void write_chars(OutputStream * out, const char * text, size_t len) {
    // Without a direct buffer the text goes out as one block; an empty text makes no call.
    if (out->cur == nullptr) {
        if (len > 0) out->write_block(out, text, len);
        return;
    }
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The window is checked again for each byte, since a call to write may change it.
        if (c != ESC && out->cur < out->end) *out->cur++ = c;
        else out->write(out, c);
    }
}

/* ---- ByteBufferStream ---- */

ByteBufferStream * as_buffer(OutputStream * out) {
    return reinterpret_cast<ByteBufferStream *>(out);
}

void buffer_write(OutputStream * out, int item) {
    ByteBufferStream * b = as_buffer(out);
    if (b->mem == nullptr && b->length < BYTE_BUFFER_INLINE) {
        b->inline_buf[b->length++] = static_cast<char>(item);
        return;
    }
    // Reached when the 256 inline bytes are used up. The first heap block then holds 512 bytes,
    // and the inline bytes move to its start.
    if (b->mem == nullptr) {
        b->capacity = b->length * 2;
        b->mem = static_cast<char *>(loc_alloc(b->capacity));
        memcpy(b->mem, b->inline_buf, b->length);
    } else if (b->length >= b->capacity) {
        b->capacity *= 2;
        b->mem = static_cast<char *>(loc_realloc(b->mem, b->capacity));
    }
    b->mem[b->length++] = static_cast<char>(item);
}

void buffer_write_block(OutputStream * out, const char * bytes, size_t size) {
    ByteBufferStream * b = as_buffer(out);
    // The inline buffer serves only while mem is null; after the move to the heap, the collected
    // bytes are all there.
    if (b->mem == nullptr && b->length + size <= BYTE_BUFFER_INLINE) {
        memcpy(b->inline_buf + b->length, bytes, size);
        b->length += size;
        return;
    }
    while (size > 0) {
        size_t chunk;
        if (b->mem == nullptr) {
            // Sized for the old and new bytes, doubled: 200 held and 100 arriving give 600, so the
            // block fits in one step.
            b->capacity = (size + b->length) * 2;
            b->mem = static_cast<char *>(loc_alloc(b->capacity));
            memcpy(b->mem, b->inline_buf, b->length);
            chunk = size;
        } else if (b->length < b->capacity) {
            // Fills the free room first and lets the next round grow the block. With 500 of 600
            // bytes used and 300 arriving, 100 are copied here, then the capacity becomes (200 +
            // 600) * 2 = 1600.
            size_t room = b->capacity - b->length;
            chunk = size < room ? size : room;
        } else {
            b->capacity = (size + b->length) * 2;
            b->mem = static_cast<char *>(loc_realloc(b->mem, b->capacity));
            chunk = size;
        }
        memcpy(b->mem + b->length, bytes, chunk);
        b->length += chunk;
        bytes += chunk;
        size -= chunk;
    }
}

/* ---- memory input stream ---- */

int memory_read(InputStream * inp) {
    // Bytes are unsigned, so data gives 0 to 255 and cannot be mistaken for a negative marker. At
    // the end, repeated reads keep returning MARKER_EOS.
    return inp->cur < inp->end ? *inp->cur++ : MARKER_EOS;
}

int memory_peek(InputStream * inp) {
    return inp->cur < inp->end ? *inp->cur : MARKER_EOS;
}

/* ---- TeeInputStream ---- */

TeeInputStream * as_tee(InputStream * inp) {
    return reinterpret_cast<TeeInputStream *>(inp);
}

int tee_read(InputStream * inp) {
    TeeInputStream * tee = as_tee(inp);
    int item = read_stream(tee->source);
    // The end of the stream is passed on but not copied.
    if (item == MARKER_EOS) return item;
    OutputStream * copy = tee->copy;
    // Items up to ESC, which include the end-of-message marker, go through the write function, as
    // do bytes that find no window room.
    if (item > ESC && copy->cur < copy->end) *copy->cur++ = static_cast<unsigned char>(item);
    else copy->write(copy, item);
    return item;
}

int tee_peek(InputStream * inp) {
    // Peeking consumes nothing, so nothing is copied; the later read does that.
    return peek_stream(as_tee(inp)->source);
}

} // namespace

extern "C" {

void write_text(OutputStream * out, const char * text) {
    write_chars(out, text, strlen(text));
}

void write_field(OutputStream * out, const char * text) {
    // The extra byte is the terminating zero, which ends the field on the wire.
    write_chars(out, text, strlen(text) + 1);
}

OutputStream * byte_buffer_stream_init(ByteBufferStream * stream) {
    // Zeroing leaves the window pointers null, so each item goes through the two functions set
    // below and length stays correct.
    memset(stream, 0, sizeof *stream);
    stream->out.write = buffer_write;
    stream->out.write_block = buffer_write_block;
    return &stream->out;
}

void byte_buffer_stream_take(ByteBufferStream * stream, char ** data, size_t * size) {
    if (size != nullptr) *size = stream->length;
    if (data != nullptr) {
        // A heap block changes owner without a copy and may be larger than the size reported.
        // Inline bytes are copied to a block of their own, because the stream is reused. The
        // caller must free either one.
        if (stream->mem != nullptr) {
            *data = stream->mem;
        } else {
            *data = static_cast<char *>(loc_alloc(stream->length));
            memcpy(*data, stream->inline_buf, stream->length);
        }
    } else {
        loc_free(stream->mem);
    }
    stream->mem = nullptr;
    stream->capacity = 0;
    stream->length = 0;
}

InputStream * memory_input_stream_init(InputStream * stream, const void * data, size_t size) {
    // The bytes are not copied, so they must outlive the stream; the cast only fits the window
    // type, and reading does not write to them.
    auto * bytes = static_cast<unsigned char *>(const_cast<void *>(data));
    stream->cur = bytes;
    stream->end = bytes + size;
    stream->read = memory_read;
    stream->peek = memory_peek;
    return stream;
}

InputStream * tee_input_stream_init(TeeInputStream * tee, InputStream * source, OutputStream * copy) {
    // The empty window forces read_stream and peek_stream into the tee functions; otherwise bytes
    // could be read without being copied.
    tee->inp.cur = nullptr;
    tee->inp.end = nullptr;
    tee->inp.read = tee_read;
    tee->inp.peek = tee_peek;
    tee->source = source;
    tee->copy = copy;
    return &tee->inp;
}

} // extern "C"
