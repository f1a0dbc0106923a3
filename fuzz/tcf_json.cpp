/* JSON readers: the first byte picks a reader, the rest is the text. A reader either returns a
 * value or throws one of the four JSON error codes; a value copied with json_read_value_text
 * reads back to the same text, and a decoded string written again decodes to the same bytes. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "errors.h"
#include "event_queue_once.h"
#include "exceptions.h"
#include "json.h"
#include "memory.h"
#include "streams.h"

namespace {

// Any other base code aborts the target, so a new error that a reader may throw has to be added
// here.
bool json_code(int code) {
    int base = error_base_code(code);
    return base == ERR_JSON_SYNTAX || base == ERR_PROTOCOL_FORMAT || base == ERR_BUFFER_OVERFLOW ||
           base == ERR_INVALID_BASE64;
}

// Both callbacks must consume exactly one value, leaving the stream at the comma or closing
// bracket that the calling reader expects next.
void skip_member(InputStream * in, const char *, void *) { json_skip_value(in); }
void skip_element(InputStream * in, void *) { json_skip_value(in); }

// text must hold no zero byte of its own: strlen sets how much is read again, and strcmp stops at
// the first zero.
void check_copy_is_stable(const char * text) {
    InputStream in;
    memory_input_stream_init(&in, text, strlen(text));
    char * again = json_read_value_text(&in);
    if (strcmp(again, text) != 0) abort();
    loc_free(again);
}

void check_string_round_trip(const void * bytes, size_t n) {
    ByteBufferStream bbs;
    OutputStream * out = byte_buffer_stream_init(&bbs);
    json_write_string_len(out, (const char *)bytes, n);
    char * text = nullptr;
    size_t len = 0;
    byte_buffer_stream_take(&bbs, &text, &len);
    InputStream in;
    memory_input_stream_init(&in, text, len);
    // Leaves room for the terminator: 3 bytes need a buffer of 4.
    std::string back(n + 1, '\0');
    int got = json_read_string_buf(&in, back.data(), back.size());
    // Compares by length with memcmp because decoded binary data may contain zero bytes.
    if (got != (int)n || memcmp(back.data(), bytes, n) != 0) abort();
    loc_free(text);
}

void run(int which, InputStream * in, bool has_nul) {
    // Byte 25 picks case 1, since 25 % 12 is 1; remainder 11 goes to the default branch.
    switch (which % 12) {
    case 0: json_read_int32(in); break;
    case 1: json_read_uint64(in); break;
    case 2: json_read_double(in); break;
    case 3: json_read_bool(in); break;
    case 4: {
        // Kept small so that longer strings in the input also run the reader's handling of a full
        // buffer.
        char buf[16];
        json_read_string_buf(in, buf, sizeof(buf));
        break;
    }
    case 5: {
        char * s = json_read_string_alloc(in);
        // strlen limits the round trip to the bytes before the first zero in the decoded string.
        if (s != nullptr) check_string_round_trip(s, strlen(s));
        loc_free(s);
        break;
    }
    case 6: {
        int count = 0;
        char ** list = json_read_string_list(in, &count);
        for (int i = 0; i < count; i++) {
            if (list[i] == nullptr) abort();
        }
        // The entry after the last string must be null, so callers can walk the list without the
        // count.
        if (list != nullptr && list[count] != nullptr) abort();
        loc_free(list);
        break;
    }
    case 7: {
        size_t n = 0;
        void * b = json_read_binary_alloc(in, &n);
        if (b != nullptr) check_string_round_trip(b, n);
        loc_free(b);
        break;
    }
    case 8: {
        // The check below reads again and may throw; the unique_ptr then frees the copy as the
        // exception leaves this scope.
        std::unique_ptr<char, void (*)(char *)> text(json_read_value_text(in),
                                                     [](char * p) { loc_free(p); });
        if (!has_nul) check_copy_is_stable(text.get());
        break;
    }
    case 9: read_error_field(in); break;
    case 10: json_read_object_fields(in, skip_member, nullptr); break;
    default: json_read_array(in, skip_element, nullptr); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    initEventQueueOnce();
    if (size < 1) return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    InputStream in;
    memory_input_stream_init(&in, text.data(), text.size());
    TrapFrame trap;
    // The error code is looked at only when trap_call returns false, meaning the reader threw. A
    // zero byte anywhere after the selector turns off the copy check of case 8.
    if (!trap_call(trap, [&] { run(data[0], &in, text.find('\0') != std::string::npos); }) && !json_code(trap.error)) abort();
    return 0;
}
