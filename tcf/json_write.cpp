/* JSON writer: numbers, booleans, strings, byte arrays (raw or base64) and error objects written
 * straight onto an OutputStream through its fast path. Nothing here allocates. */
#include <math.h>
#include <string.h>

#include "errors.h"
#include "json.h"
#include "os.h"

namespace {

// Turns C values into JSON text on an OutputStream. The writers share a few helpers that copy
// bytes between the stream's cur and end when they fit, and otherwise call its write or
// write_block. Strings are copied in runs between the bytes flagged in json_escape_table. Binary
// data goes through a JsonBinaryWriter, used as begin, then writes, then end: it sends either a
// count and raw bytes or quoted base64, and holds back up to two bytes between writes so that the
// base64 stays unbroken.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHexUpper[] = "0123456789ABCDEF";
constexpr size_t kBase64Staging = 272;
// Each group adds four characters, so the fill level meets 256 exactly, after 64 groups or 192
// input bytes, and stays inside the 272-byte buffer.
constexpr size_t kBase64FlushAt = 256;

// A byte not above ESC goes to the stream's write even when there is room, and so does any byte
// once the buffer is full.
inline void put(OutputStream * out, unsigned char b) {
    if (b > ESC && out->cur < out->end) *out->cur++ = b;
    else out->write(out, b);
}

// The direct copy skips the ESC test made by put, so what callers pass here is limited to digits,
// literals, finished escapes and string runs free of bytes below 0x20.
void put_run(OutputStream * out, const char * bytes, size_t n) {
    if (n == 0) return;
    if (out->cur != nullptr && (size_t)(out->end - out->cur) >= n) {
        memcpy(out->cur, bytes, n);
        out->cur += n;
        return;
    }
    out->write_block(out, bytes, n);
}

void put_literal(OutputStream * out, const char * text) {
    put_run(out, text, strlen(text));
}

/* Digits of n, most significant first, from a stack buffer. */
void put_unsigned(OutputStream * out, uint64_t n) {
    char buf[24];
    size_t pos = sizeof(buf);
    // The body runs once before the test, so 0 prints as one digit; the largest 64-bit value needs
    // 20 of the 24 bytes.
    do {
        buf[--pos] = (char)('0' + n % 10);
        n /= 10;
    } while (n != 0);
    put_run(out, buf + pos, sizeof(buf) - pos);
}

void put_string_body(OutputStream * out, const char * s, size_t n, bool stop_at_nul) {
    size_t i = 0;
    while (i < n) {
        size_t run = i;
        while (run < n && json_escape_table[(unsigned char)s[run]] == 0) run++;
        put_run(out, s + i, run - i);
        if (run >= n) return;
        if (s[run] == 0 && stop_at_nul) return;
        json_write_escape(out, (unsigned char)s[run]);
        i = run + 1;
    }
}

// Packs one to three bytes into the top of 24 bits and cuts them into 6-bit indexes; '=' stands
// for each absent byte. The single byte 0x4D gives indexes 19 and 16, so TQ==.
void base64_group(const unsigned char * in, size_t n, char * dst) {
    uint32_t v = (uint32_t)in[0] << 16;
    if (n > 1) v |= (uint32_t)in[1] << 8;
    if (n > 2) v |= in[2];
    dst[0] = kBase64Alphabet[(v >> 18) & 63];
    dst[1] = kBase64Alphabet[(v >> 12) & 63];
    dst[2] = n > 1 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    dst[3] = n > 2 ? kBase64Alphabet[v & 63] : '=';
}

// DEL is escaped like the control bytes; bytes from 0x80 up are not, so UTF-8 sequences pass
// through unchanged.
constexpr unsigned char escape_flag(int b) {
    return (b < 0x20 || b == '"' || b == '\\' || b == 0x7F) ? 1 : 0;
}

} // namespace

extern "C" {

const unsigned char json_escape_table[256] = {
#define ROW(b) escape_flag(b), escape_flag(b + 1), escape_flag(b + 2), escape_flag(b + 3), \
               escape_flag(b + 4), escape_flag(b + 5), escape_flag(b + 6), escape_flag(b + 7)
    ROW(0), ROW(8), ROW(16), ROW(24), ROW(32), ROW(40), ROW(48), ROW(56),
    ROW(64), ROW(72), ROW(80), ROW(88), ROW(96), ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

void json_write_uint32(OutputStream * out, uint32_t n) { put_unsigned(out, n); }
void json_write_uint64(OutputStream * out, uint64_t n) { put_unsigned(out, n); }

void json_write_int32(OutputStream * out, int32_t n) {
    if (n < 0) {
        put(out, '-');
        // Negating as unsigned avoids signed overflow for the lowest value: -2147483648 yields
        // 2147483648, which int32_t cannot hold.
        put_unsigned(out, (uint64_t)(0u - (uint32_t)n));
        return;
    }
    put_unsigned(out, (uint64_t)n);
}

void json_write_int64(OutputStream * out, int64_t n) {
    if (n < 0) {
        put(out, '-');
        put_unsigned(out, 0u - (uint64_t)n);
        return;
    }
    put_unsigned(out, (uint64_t)n);
}

void json_write_double(OutputStream * out, double n) {
    // JSON has no number form for NaN or infinity, and format_double_buf expects a finite value.
    if (!isfinite(n)) {
        put_literal(out, "null");
        return;
    }
    char buf[64];
    size_t len = format_double_buf(n, buf);
    put_run(out, buf, len);
}

void json_write_bool(OutputStream * out, int b) { put_literal(out, b ? "true" : "false"); }

void json_write_string(OutputStream * out, const char * text) {
    if (text == nullptr) {
        put_literal(out, "null");
        return;
    }
    put(out, '"');
    put_string_body(out, text, strlen(text), true);
    put(out, '"');
}

// The given length rules, not a terminator, so NUL bytes inside it are kept. A null pointer gives
// null even when the length is 0.
void json_write_string_len(OutputStream * out, const char * bytes, size_t length) {
    if (bytes == nullptr) {
        put_literal(out, "null");
        return;
    }
    put(out, '"');
    put_string_body(out, bytes, length, false);
    put(out, '"');
}

void json_write_escape(OutputStream * out, int byte) {
    char esc = 0;
    switch (byte) {
    case 0x08: esc = 'b'; break;
    case 0x09: esc = 't'; break;
    case 0x0A: esc = 'n'; break;
    case 0x0C: esc = 'f'; break;
    case 0x0D: esc = 'r'; break;
    case '"': esc = '"'; break;
    case '\\': esc = '\\'; break;
    default: break;
    }
    if (esc != 0) {
        char two[2] = {'\\', esc};
        put_run(out, two, 2);
        return;
    }
    char six[6] = {'\\', 'u', '0', '0', kHexUpper[(byte >> 4) & 15], kHexUpper[byte & 15]};
    put_run(out, six, 6);
}

// Returns the number of characters produced, padding included: 4 bytes give 8. Padding appears
// whenever n is not a multiple of 3, so data sent in pieces must be cut at multiples of 3 except
// for the last piece.
size_t base64_encode_to_stream(OutputStream * out, const void * bytes, size_t n) {
    const unsigned char * p = (const unsigned char *)bytes;
    char staging[kBase64Staging];
    size_t fill = 0;
    size_t produced = 0;
    for (size_t i = 0; i < n; i += 3) {
        size_t group = n - i < 3 ? n - i : 3;
        base64_group(p + i, group, staging + fill);
        fill += 4;
        produced += 4;
        if (fill >= kBase64FlushAt) {
            out->write_block(out, staging, fill);
            fill = 0;
        }
    }
    if (fill > 0) out->write_block(out, staging, fill);
    return produced;
}

void json_binary_writer_begin(JsonBinaryWriter * w, OutputStream * out, uint64_t size) {
    memset(w, 0, sizeof(*w));
    w->out = out;
    w->size = size;
    // The raw form announces its byte count first and needs no closing mark. An empty value takes
    // the base64 branch even on a zero-copy stream and comes out as two quotes.
    if (out->supports_zero_copy && size > 0) {
        put(out, '(');
        json_write_uint32(out, (uint32_t)size);
        put(out, ')');
        return;
    }
    w->base64 = 1;
    put(out, '"');
}

void json_binary_writer_write(JsonBinaryWriter * w, const void * bytes, size_t n) {
    if (n == 0) return;
    const unsigned char * p = (const unsigned char *)bytes;
    w->done += n;
    if (!w->base64) {
        w->out->write_block(w->out, (const char *)p, n);
        return;
    }
    // Bytes left from the previous write are completed to a group of three first. After a write of
    // 2 bytes, a write of 5 gives one byte to the carry, encodes three directly and leaves one for
    // later.
    if (w->carry_count > 0) {
        while (w->carry_count < 3 && n > 0) {
            w->carry[w->carry_count++] = *p++;
            n--;
        }
        if (w->carry_count < 3) return;
        base64_encode_to_stream(w->out, w->carry, 3);
        w->carry_count = 0;
    }
    size_t whole = n - n % 3;
    if (whole > 0) base64_encode_to_stream(w->out, p, whole);
    for (size_t i = whole; i < n; i++) w->carry[w->carry_count++] = p[i];
}

// The one or two bytes still carried become the padded last group, so no write may follow. In
// base64 mode a second call would add another quote.
void json_binary_writer_end(JsonBinaryWriter * w) {
    if (!w->base64) return;
    if (w->carry_count > 0) base64_encode_to_stream(w->out, w->carry, (size_t)w->carry_count);
    w->carry_count = 0;
    put(w->out, '"');
}

void json_write_binary(OutputStream * out, const void * bytes, size_t size) {
    if (bytes == nullptr) {
        put_literal(out, "null");
        return;
    }
    JsonBinaryWriter w;
    json_binary_writer_begin(&w, out, size);
    json_binary_writer_write(&w, bytes, size);
    json_binary_writer_end(&w);
}

// Code is written unconditionally, so each later member can start with a comma without checking
// whether it is the first. The report is released only after its strings have been written.
void json_write_error_object(OutputStream * out, int code) {
    ErrorReport * report = error_report_get(code);
    if (report == nullptr) {
        put_literal(out, "null");
        return;
    }
    put(out, '{');
    json_write_string(out, "Code");
    put(out, ':');
    json_write_int32(out, report->code);
    if (report->time != 0) {
        put(out, ',');
        json_write_string(out, "Time");
        put(out, ':');
        json_write_uint64(out, report->time);
    }
    if (report->format != nullptr) {
        put(out, ',');
        json_write_string(out, "Format");
        put(out, ':');
        json_write_string(out, report->format);
    }
    if (report->param_count > 0) {
        put(out, ',');
        json_write_string(out, "Params");
        put(out, ':');
        put(out, '[');
        for (int i = 0; i < report->param_count; i++) {
            if (i > 0) put(out, ',');
            write_text(out, report->params[i]);
        }
        put(out, ']');
    }
    // Values go through write_text, not json_write_string, so no quoting or escaping is added
    // here.
    for (ErrorReportItem * item = report->props; item != nullptr; item = item->next) {
        put(out, ',');
        json_write_string(out, item->name);
        put(out, ':');
        write_text(out, item->value);
    }
    put(out, '}');
    error_report_release(report);
}

// Code 0 leaves the field empty, with only its terminating zero byte.
void write_error_field(OutputStream * out, int code) {
    if (code != 0) json_write_error_object(out, code);
    out->write(out, 0);
}

} // extern "C"
