/* JSON reader: consumes exactly one value of the expected kind from an InputStream, taking bytes
 * from the stream window directly. Malformed input throws ERR_JSON_SYNTAX, ERR_PROTOCOL_FORMAT,
 * ERR_BUFFER_OVERFLOW or ERR_INVALID_BASE64. Heap results are assembled in one process-wide value
 * buffer, capped at JSON_MAX_VALUE_SIZE, that is released ten seconds after its last growth. */
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include "errors.h"
#include "events.h"
#include "exceptions.h"
#include "json.h"
#include "memory.h"
#include "os.h"

namespace {

// Sizes the first block so that each doubling plus 16 stays 16 bytes under a power of two: 4080,
// 8176, 16368 and so on up to 16777200, after which the last step is clipped to
// JSON_MAX_VALUE_SIZE.
constexpr size_t kValueBufferFirst = 4080;
constexpr uint32_t kIdleTickUs = 1000000;
constexpr int kIdleTicks = 10;
constexpr size_t kNameSize = 256;
constexpr size_t kMaxNumberText = 255;
// Bounds the recursion between copy_value and copy_container, so deeply nested input ends in
// ERR_BUFFER_OVERFLOW instead of exhausting the stack. The outermost value has depth 0.
constexpr int kMaxDepth = 512;

// One buffer serves all the heap-returning readers. Each of them sets length to 0 before it
// starts, so nothing may be left in the buffer across a call to another such reader; results are
// copied out before returning. Capacity and data outlive the call, which saves reallocating for
// the next value.
struct ValueBuffer {
    unsigned char * data = nullptr;
    size_t capacity = 0;
    size_t length = 0;
    int idle_countdown = 0;
};
ValueBuffer vb;

// Holds the text lengths for json_read_string_list. The vector is static, so clearing it between
// lists keeps its storage, and the early reserve spares short lists any regrowth.
std::vector<size_t> & list_lengths() {
    static std::vector<size_t> lengths;
    if (lengths.capacity() < 256) lengths.reserve(256);
    return lengths;
}

// Runs once a second while a countdown is active and re-posts itself until the counter reaches 0,
// then frees the block. Growth resets the counter to 10, so a buffer that keeps growing is kept.
// Leaving the counter at 0 is what tells vb_grow that no tick is pending.
void vb_idle_tick(void *) {
    if (--vb.idle_countdown > 0) {
        post_event_delayed(vb_idle_tick, nullptr, kIdleTickUs);
        return;
    }
    loc_free(vb.data);
    vb.data = nullptr;
    vb.capacity = 0;
    vb.length = 0;
}

// Makes room for at least one more byte or throws ERR_BUFFER_OVERFLOW at the cap. The block can
// move, so callers keep offsets into vb.data rather than pointers. Taking the first block does not
// start the release countdown; enlarging it does.
void vb_grow() {
    if (vb.data == nullptr) {
        vb.data = (unsigned char *)loc_alloc(kValueBufferFirst);
        vb.capacity = kValueBufferFirst;
        return;
    }
    if (vb.capacity >= JSON_MAX_VALUE_SIZE) throw_exception(ERR_BUFFER_OVERFLOW);
    vb.capacity = vb.capacity * 2 + 16;
    if (vb.capacity > JSON_MAX_VALUE_SIZE) vb.capacity = JSON_MAX_VALUE_SIZE;
    vb.data = (unsigned char *)loc_realloc(vb.data, vb.capacity);
    // A zero countdown means no tick is queued. Testing it before the reset below keeps a single
    // tick in flight however often the buffer grows.
    if (vb.idle_countdown == 0) post_event_delayed(vb_idle_tick, nullptr, kIdleTickUs);
    vb.idle_countdown = kIdleTicks;
}

inline void vb_append(unsigned char b) {
    if (vb.length >= vb.capacity) vb_grow();
    vb.data[vb.length++] = b;
}

// Fills whatever space is left, grows, and repeats, so a run longer than one doubling is spread
// over several rounds.
void vb_append_run(const unsigned char * p, size_t n) {
    while (n > 0) {
        if (vb.length >= vb.capacity) vb_grow();
        size_t k = vb.capacity - vb.length < n ? vb.capacity - vb.length : n;
        memcpy(vb.data + vb.length, p, k);
        vb.length += k;
        p += k;
        n -= k;
    }
}

// Returns exactly vb.length bytes in a block the caller owns. No terminator is added here; readers
// that return text append the 0 themselves first.
char * vb_copy() {
    char * copy = (char *)loc_alloc(vb.length);
    if (vb.length > 0) memcpy(copy, vb.data, vb.length);
    return copy;
}

inline int rd(InputStream * in) { return read_stream(in); }
inline int pk(InputStream * in) { return peek_stream(in); }

// A zero byte is not whitespace, so skipping blanks stops at the end of an argument and cannot run
// into the next one.
inline bool is_ws(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

void skip_ws(InputStream * in) {
    while (is_ws(pk(in))) rd(in);
}

int read_nonws(InputStream * in) {
    int c = rd(in);
    while (is_ws(c)) c = rd(in);
    return c;
}

// Turns a stream item into printable form for the error message: markers and the zero that ends an
// argument get names, printable bytes are quoted, and the rest appear in octal, so byte 10 becomes
// '\012'.
void item_text(int c, char * buf, size_t size) {
    if (c == MARKER_EOS) snprintf(buf, size, "<eos>");
    else if (c == MARKER_EOM) snprintf(buf, size, "<eom>");
    else if (c == 0) snprintf(buf, size, "<eoa>");
    else if (c >= 32 && c <= 126) snprintf(buf, size, "'%c'", c);
    else snprintf(buf, size, "'\\%03o'", (unsigned)c & 0xFFu);
}

// Matches the remainder of a keyword whose first letter the caller has already consumed, with no
// whitespace allowed between letters.
void require_literal(InputStream * in, const char * rest) {
    for (const char * p = rest; *p; p++) json_require_char(rd(in), *p);
}

int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Decodes the escape after a backslash into 1 to 3 bytes. */
size_t read_escape(InputStream * in, unsigned char * out) {
    int c = rd(in);
    switch (c) {
    case 'b': out[0] = 0x08; return 1;
    case 'f': out[0] = 0x0C; return 1;
    case 'n': out[0] = 0x0A; return 1;
    case 'r': out[0] = 0x0D; return 1;
    case 't': out[0] = 0x09; return 1;
    case '"': case '/': case '\\': out[0] = (unsigned char)c; return 1;
    case 'u': break;
    default: throw_exception(ERR_JSON_SYNTAX);
    }
    unsigned cp = 0;
    for (int i = 0; i < 4; i++) {
        int h = hex_value(rd(in));
        if (h < 0) throw_exception(ERR_JSON_SYNTAX);
        cp = cp * 16 + (unsigned)h;
    }
    if (cp < 0x80) {
        out[0] = (unsigned char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (unsigned char)(0xC0 | (cp >> 6));
        out[1] = (unsigned char)(0x80 | (cp & 0x3F));
        return 2;
    }
    out[0] = (unsigned char)(0xE0 | (cp >> 12));
    out[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (unsigned char)(0x80 | (cp & 0x3F));
    return 3;
}

/* Reads the body of a string after its opening quote, handing bytes to sink.run(bytes, n). */
template <class Sink> void decode_string_body(InputStream * in, Sink & sink) {
    for (;;) {
        // Fast path: everything up to the next quote, backslash or end of the window goes to the
        // sink in one piece, without a call per byte. The cursor is then left on the byte that
        // stopped the scan.
        if (in->cur < in->end) {
            unsigned char * p = in->cur;
            while (p < in->end && *p != '"' && *p != '\\') p++;
            if (p > in->cur) sink.run(in->cur, (size_t)(p - in->cur));
            in->cur = p;
        }
        // Reads the byte that stopped the scan, or refills an exhausted window. In the refill case
        // the byte may be ordinary text, which is why the loop ends by passing a single byte to
        // the sink. A negative value means the input ended inside the string.
        int c = rd(in);
        if (c == '"') return;
        if (c < 0) throw_exception(ERR_JSON_SYNTAX);
        if (c == '\\') {
            unsigned char tmp[3];
            size_t n = read_escape(in, tmp);
            sink.run(tmp, n);
            continue;
        }
        unsigned char b = (unsigned char)c;
        sink.run(&b, 1);
    }
}

/* 0 for null, 1 when a string's opening quote has been read. */
int read_string_start(InputStream * in) {
    int c = read_nonws(in);
    if (c == 'n') {
        require_literal(in, "ull");
        return 0;
    }
    if (c != '"') throw_exception(ERR_PROTOCOL_FORMAT);
    return 1;
}

struct ValueSink {
    void run(const unsigned char * p, size_t n) { vb_append_run(p, n); }
};

// Keeps the first size - 1 bytes but counts all of them in total, so the string is consumed to its
// end and the caller can tell that text was cut. The size > 0 test keeps size - 1 from wrapping.
struct BufSink {
    char * buf;
    size_t size;
    size_t total = 0;
    void run(const unsigned char * p, size_t n) {
        if (size > 0 && total < size - 1) {
            size_t k = size - 1 - total < n ? size - 1 - total : n;
            memcpy(buf + total, p, k);
        }
        total += n;
    }
};

// Computes in an unsigned type so the lowest negative value needs no signed overflow:
// "-2147483648" gives v = 2147483648, and 0 - v is the same bit pattern, which the int32 reader
// casts back. At least one digit is required, and the first non-digit stays in the stream for the
// caller to check.
template <class T> T read_integer(InputStream * in) {
    int c = read_nonws(in);
    bool neg = false;
    if (c == '-') {
        neg = true;
        c = rd(in);
    }
    if (!is_digit(c)) throw_exception(ERR_JSON_SYNTAX);
    T v = (T)(c - '0');
    while (is_digit(pk(in))) v = (T)(v * 10u + (T)(rd(in) - '0'));
    return neg ? (T)(0u - v) : v;
}

// Rejects the negative end markers before the cast to a byte, which would otherwise turn them into
// ordinary data.
void copy_char(int c) {
    if (c < 0) throw_exception(ERR_JSON_SYNTAX);
    vb_append((unsigned char)c);
}

// Handles the text after "(": reads the decimal size and ")", then re-encodes that many raw bytes
// as a quoted base64 string, since raw bytes could not stand inside JSON text. An array of size 0
// becomes "".
void copy_raw_array(InputStream * in) {
    uint64_t n = 0;
    while (is_digit(pk(in))) {
        n = n * 10 + (uint64_t)(rd(in) - '0');
        // Checked after each digit, so n stays small enough that the multiplication by 10 cannot
        // overflow, however many digits arrive.
        if (n > JSON_MAX_VALUE_SIZE) throw_exception(ERR_BUFFER_OVERFLOW);
    }
    json_require_char(rd(in), ')');
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    vb_append('"');
    while (n > 0) {
        unsigned char g[3] = {0, 0, 0};
        size_t k = n < 3 ? (size_t)n : 3;
        for (size_t i = 0; i < k; i++) {
            int c = rd(in);
            if (c < 0) throw_exception(ERR_JSON_SYNTAX);
            g[i] = (unsigned char)c;
        }
        // Packs up to three bytes into 24 bits and emits them six at a time. The single byte 0x4D
        // gives indexes 19 and 16, so the group is "TQ==", with pads for the two absent bytes.
        uint32_t v = (uint32_t)g[0] << 16 | (uint32_t)g[1] << 8 | g[2];
        vb_append((unsigned char)alphabet[(v >> 18) & 63]);
        vb_append((unsigned char)alphabet[(v >> 12) & 63]);
        vb_append(k > 1 ? (unsigned char)alphabet[(v >> 6) & 63] : '=');
        vb_append(k > 2 ? (unsigned char)alphabet[v & 63] : '=');
        n -= k;
    }
    vb_append('"');
}

void copy_value(InputStream * in, int depth);

// Copies the elements and the closing bracket; copy_value has already stored the opening one.
// Whitespace around items is consumed but not stored, which makes the copy compact. An empty
// container is recognised by peeking, before any element is expected.
void copy_container(InputStream * in, int close, bool object, int depth) {
    skip_ws(in);
    if (pk(in) == close) {
        copy_char(rd(in));
        return;
    }
    for (;;) {
        copy_value(in, depth + 1);
        if (object) {
            skip_ws(in);
            int colon = rd(in);
            copy_char(colon);
            json_require_char(colon, ':');
            copy_value(in, depth + 1);
        }
        skip_ws(in);
        int c = rd(in);
        copy_char(c);
        if (c == ',') continue;
        json_require_char(c, close);
        return;
    }
}

// Appends one value to the buffer, checking its structure on the way. Callers set vb.length to 0
// first; nested calls only append.
void copy_value(InputStream * in, int depth) {
    if (depth > kMaxDepth) throw_exception(ERR_BUFFER_OVERFLOW);
    int c = read_nonws(in);
    copy_char(c);
    switch (c) {
    case '"':
        // Strings are copied with their escapes undecoded. The byte after a backslash is taken
        // unseen, so an escaped quote does not end the string.
        for (;;) {
            int d = rd(in);
            copy_char(d);
            if (d == '"') return;
            if (d == '\\') copy_char(rd(in));
        }
    case '(':
        // Takes back the "(" stored above, because the raw array is replaced by its base64 form.
        vb.length--;
        copy_raw_array(in);
        return;
    case '[':
        copy_container(in, ']', false, depth);
        return;
    case '{':
        copy_container(in, '}', true, depth);
        return;
    case 't': case 'f': case 'n': {
        const char * rest = c == 't' ? "rue" : c == 'f' ? "alse" : "ull";
        for (const char * p = rest; *p; p++) {
            int d = rd(in);
            json_require_char(d, *p);
            copy_char(d);
        }
        return;
    }
    default:
        break;
    }
    if (c != '-' && !is_digit(c)) throw_exception(ERR_JSON_SYNTAX);
    // Peeks before taking each character, so the comma, bracket or zero that follows a number is
    // left for the caller.
    for (;;) {
        int d = pk(in);
        if (!(is_digit(d) || d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-')) return;
        copy_char(rd(in));
    }
}

int8_t base64_value(int c) {
    if (c >= 'A' && c <= 'Z') return (int8_t)(c - 'A');
    if (c >= 'a' && c <= 'z') return (int8_t)(c - 'a' + 26);
    if (c >= '0' && c <= '9') return (int8_t)(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

struct ReportHolder {
    ErrorReport * report = nullptr;
    ~ReportHolder() {
        if (report != nullptr) error_report_release(report);
    }
};

// Frees the text at the end of the scope unless release() has passed ownership on and cleared the
// pointer.
struct HeapText {
    char * text = nullptr;
    ~HeapText() { loc_free(text); }
    char * release() {
        char * t = text;
        text = nullptr;
        return t;
    }
};

// Stores each parameter as its JSON text. The count is tested before the value is read, and the
// local text is freed on return, so the report cannot rely on this pointer afterwards.
void read_error_param(InputStream * in, void * arg) {
    ErrorReport * report = (ErrorReport *)arg;
    if (report->param_count >= JSON_MAX_ERROR_PARAMS) throw_exception(ERR_BUFFER_OVERFLOW);
    HeapText value;
    value.text = json_read_value_text(in);
    error_report_add_param(report, value.text);
}

void read_error_member(InputStream * in, ErrorReport * report, const char * name) {
    if (strcmp(name, "Code") == 0) {
        report->code = json_read_int32(in);
    } else if (strcmp(name, "Time") == 0) {
        report->time = json_read_uint64(in);
    } else if (strcmp(name, "Format") == 0) {
        // The new text is read before the old one is freed, so report->format stays valid if the
        // read throws. A repeated "Format" replaces the earlier one.
        char * format = json_read_string_alloc(in);
        loc_free(report->format);
        report->format = format;
    } else if (strcmp(name, "Params") == 0) {
        json_read_array(in, read_error_param, report);
    } else {
        // Members with other names are kept as JSON text. Each item is put at the head of props,
        // so the list ends up in reverse order of arrival, and it takes ownership of the value.
        HeapText value;
        value.text = json_read_value_text(in);
        ErrorReportItem * item = (ErrorReportItem *)loc_alloc_zero(sizeof(ErrorReportItem));
        item->name = loc_strdup(name);
        item->value = value.release();
        item->next = report->props;
        report->props = item;
    }
}

} // namespace

extern "C" {

size_t json_value_buffer_capacity(void) { return vb.capacity; }

int json_peek_char(InputStream * in) {
    skip_ws(in);
    return pk(in);
}

void json_require_char(int got, int expected) {
    if (got == expected) return;
    char e[16];
    char g[16];
    item_text(expected, e, sizeof(e));
    item_text(got, g, sizeof(g));
    throw_exception_fmt(ERR_JSON_SYNTAX, "Expected %s, got %s", e, g);
}

// Skips blanks only before structural characters and the zero that ends an argument. Any other
// expected character, such as a quote, must be the very next item.
void json_expect_char(InputStream * in, int ch) {
    switch (ch) {
    case 0: case ',': case ':': case '[': case ']': case '{': case '}':
        skip_ws(in);
        break;
    default:
        break;
    }
    json_require_char(rd(in), ch);
}

int32_t json_read_int32(InputStream * in) { return (int32_t)read_integer<uint32_t>(in); }
uint32_t json_read_uint32(InputStream * in) { return read_integer<uint32_t>(in); }
int64_t json_read_int64(InputStream * in) { return (int64_t)read_integer<uint64_t>(in); }
uint64_t json_read_uint64(InputStream * in) { return read_integer<uint64_t>(in); }

double json_read_double(InputStream * in) {
    char text[kMaxNumberText + 1];
    size_t n = 0;
    skip_ws(in);
    for (;;) {
        int c = pk(in);
        if (!(is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) break;
        if (n >= kMaxNumberText) throw_exception(ERR_BUFFER_OVERFLOW);
        text[n++] = (char)rd(in);
    }
    if (n == 0) throw_exception(ERR_JSON_SYNTAX);
    text[n] = 0;
    char * end = nullptr;
    double v = parse_double(text, &end);
    // The collecting loop accepts any mix of number characters, so the grammar check falls to
    // parse_double: text it did not consume up to the terminator is an error.
    if (end == nullptr || *end != 0) throw_exception(ERR_JSON_SYNTAX);
    return v;
}

int json_read_bool(InputStream * in) {
    int c = read_nonws(in);
    if (c == 't') {
        require_literal(in, "rue");
        return 1;
    }
    json_require_char(c, 'f');
    require_literal(in, "alse");
    return 0;
}

int json_read_string_buf(InputStream * in, char * buf, size_t size) {
    if (size > 0) buf[0] = 0;
    if (!read_string_start(in)) return -1;
    BufSink sink{buf, size};
    decode_string_body(in, sink);
    // Terminates after the text or at the last byte. With size 256, a text of 300 bytes puts the
    // zero at index 255, and the call still returns 300.
    if (size > 0) buf[sink.total < size - 1 ? sink.total : size - 1] = 0;
    return (int)(sink.total > 0x7FFFFFFF ? 0x7FFFFFFF : sink.total);
}

char * json_read_string_alloc(InputStream * in) {
    if (!read_string_start(in)) return nullptr;
    vb.length = 0;
    ValueSink sink;
    decode_string_body(in, sink);
    // The terminator is counted in vb.length, so vb_copy copies it along with the text.
    vb_append(0);
    return vb_copy();
}

// The callback must consume exactly the member's value, because the next item read has to be a
// comma or the closing brace. Names longer than 255 bytes reach it cut short, and a null name
// arrives as "".
int json_read_object_fields(InputStream * in, JsonFieldCallback fn, void * arg) {
    int c = read_nonws(in);
    if (c == 'n') {
        require_literal(in, "ull");
        return 0;
    }
    if (c != '{') throw_exception(ERR_PROTOCOL_FORMAT);
    skip_ws(in);
    if (pk(in) == '}') {
        rd(in);
        return 1;
    }
    for (;;) {
        char name[kNameSize];
        json_read_string_buf(in, name, sizeof(name));
        json_expect_char(in, ':');
        fn(in, name, arg);
        c = read_nonws(in);
        if (c == ',') continue;
        json_require_char(c, '}');
        return 1;
    }
}

// The callback must consume exactly one element, since a comma or the closing bracket has to
// follow. It is not called for an empty array or for null.
int json_read_array(InputStream * in, JsonElementCallback fn, void * arg) {
    int c = read_nonws(in);
    if (c == 'n') {
        require_literal(in, "ull");
        return 0;
    }
    if (c != '[') throw_exception(ERR_PROTOCOL_FORMAT);
    skip_ws(in);
    if (pk(in) == ']') {
        rd(in);
        return 1;
    }
    for (;;) {
        fn(in, arg);
        c = read_nonws(in);
        if (c == ',') continue;
        json_require_char(c, ']');
        return 1;
    }
}

// Gathers all texts in the value buffer, then builds the pointer table once the count is known. A
// null element becomes an empty text. For ["a",null,"bc"] the lengths are 1, 0 and 2.
char ** json_read_string_list(InputStream * in, int * count) {
    if (count != nullptr) *count = 0;
    int c = read_nonws(in);
    if (c == 'n') {
        require_literal(in, "ull");
        return nullptr;
    }
    if (c != '[') throw_exception(ERR_PROTOCOL_FORMAT);
    std::vector<size_t> & lengths = list_lengths();
    lengths.clear();
    vb.length = 0;
    skip_ws(in);
    if (pk(in) == ']') {
        rd(in);
    } else {
        for (;;) {
            if (lengths.size() >= JSON_MAX_LIST_ITEMS) throw_exception(ERR_BUFFER_OVERFLOW);
            size_t start = vb.length;
            if (read_string_start(in)) {
                ValueSink sink;
                decode_string_body(in, sink);
            }
            vb_append(0);
            // Lengths are recorded instead of addresses because growth can move the buffer, and
            // instead of searching for zeros because a decoded text may contain them.
            lengths.push_back(vb.length - start - 1);
            c = read_nonws(in);
            if (c == ',') continue;
            json_require_char(c, ']');
            break;
        }
    }
    // This extra zero guarantees at least one byte, so even an empty list has an allocated buffer
    // to copy from.
    vb_append(0);
    size_t n = lengths.size();
    size_t table = (n + 1) * sizeof(char *);
    char ** list = (char **)loc_alloc(table + vb.length);
    char * texts = (char *)list + table;
    memcpy(texts, vb.data, vb.length);
    for (size_t i = 0; i < n; i++) {
        list[i] = texts;
        texts += lengths[i] + 1;
    }
    list[n] = nullptr;
    if (count != nullptr) *count = (int)n;
    return list;
}

// Picks the form from the first character: "(" for raw bytes with a known size, a quote for base64
// whose size is unknown until the closing quote. Null leaves size 0 in raw mode, so the first read
// returns 0.
void json_binary_reader_begin(JsonBinaryReader * r, InputStream * in) {
    memset(r, 0, sizeof(*r));
    r->in = in;
    int c = read_nonws(in);
    if (c == '(') {
        r->size = json_read_uint32(in);
        json_require_char(rd(in), ')');
        return;
    }
    if (c == '"') {
        r->base64 = 1;
        return;
    }
    if (c == 'n') {
        require_literal(in, "ull");
        return;
    }
    throw_exception(ERR_JSON_SYNTAX);
}

// Returns up to n bytes, and 0 for a nonzero n when the data has ended. Base64 decodes in groups
// of three, so a smaller request decodes a group into carry: asking for 2 bytes delivers 2 and
// leaves 1 for the next call.
size_t json_binary_reader_read(JsonBinaryReader * r, void * buf, size_t n) {
    unsigned char * dst = (unsigned char *)buf;
    InputStream * in = r->in;
    size_t got = 0;
    if (!r->base64) {
        uint64_t left = r->size - r->done;
        size_t want = left < n ? (size_t)left : n;
        while (got < want) {
            if (in->cur < in->end) {
                size_t k = (size_t)(in->end - in->cur);
                if (k > want - got) k = want - got;
                memcpy(dst + got, in->cur, k);
                in->cur += k;
                got += k;
                continue;
            }
            /* A message ends before the declared size: fail instead of taking its end
             * markers for data. */
            int c = in->read(in);
            if (c < 0) {
                r->done += got;
                throw_exception(ERR_JSON_SYNTAX);
            }
            dst[got++] = (unsigned char)c;
        }
        r->done += got;
        return got;
    }
    while (n > 0) {
        if (r->carry_count > 0) {
            size_t k = r->carry_count < n ? (size_t)r->carry_count : n;
            memcpy(dst + got, r->carry, k);
            memmove(r->carry, r->carry + k, (size_t)r->carry_count - k);
            r->carry_count -= k;
            got += k;
            n -= k;
            // Carry is left over only when the request has been filled, so n is 0 here.
            if (r->carry_count > 0) break;
            continue;
        }
        if (n >= 3) {
            size_t d = base64_decode_from_stream(in, dst + got, n);
            if (d == 0) break;
            got += d;
            n -= d;
            continue;
        }
        size_t d = base64_decode_from_stream(in, r->carry, 3);
        if (d == 0) break;
        r->carry_count = d;
    }
    r->done += got;
    return got;
}

// Call it after reading until 0 is returned. Bytes still in carry, or base64 text before the
// closing quote, throw ERR_JSON_SYNTAX.
void json_binary_reader_end(JsonBinaryReader * r) {
    if (r->carry_count > 0) throw_exception(ERR_JSON_SYNTAX);
    if (r->base64) json_require_char(rd(r->in), '"');
}

// Decodes whole groups of four characters while three bytes of space remain, and returns the bytes
// stored. A buffer smaller than 3 yields 0 without touching the stream.
size_t base64_decode_from_stream(InputStream * in, void * buf, size_t n) {
    unsigned char * dst = (unsigned char *)buf;
    size_t got = 0;
    while (n - got >= 3) {
        // The first character of a group is peeked, so the closing quote stays in the stream for
        // json_binary_reader_end.
        int8_t v0 = base64_value(pk(in));
        if (v0 < 0) break;
        rd(in);
        int8_t v1 = base64_value(rd(in));
        if (v1 < 0) throw_exception(ERR_INVALID_BASE64);
        int c2 = rd(in);
        int c3 = rd(in);
        dst[got++] = (unsigned char)(v0 << 2 | v1 >> 4);
        if (c2 == '=') {
            /* one byte; the fourth character may be a pad or any alphabet character */
            if (c3 != '=' && base64_value(c3) < 0) throw_exception(ERR_INVALID_BASE64);
            break;
        }
        int8_t v2 = base64_value(c2);
        if (v2 < 0) throw_exception(ERR_INVALID_BASE64);
        dst[got++] = (unsigned char)((v1 & 15) << 4 | v2 >> 2);
        // A pad in fourth place leaves two bytes: "TWE=" has values 19, 22 and 4, giving 77 and
        // 97, the text "Ma".
        if (c3 == '=') break;
        int8_t v3 = base64_value(c3);
        if (v3 < 0) throw_exception(ERR_INVALID_BASE64);
        dst[got++] = (unsigned char)((v2 & 3) << 6 | v3);
    }
    return got;
}

void * json_read_binary_alloc(InputStream * in, size_t * size) {
    if (size != nullptr) *size = 0;
    skip_ws(in);
    // Null is handled before the reader starts, because json_binary_reader_begin would treat it as
    // an empty array and the caller could not tell the two apart.
    if (pk(in) == 'n') {
        rd(in);
        require_literal(in, "ull");
        return nullptr;
    }
    JsonBinaryReader r;
    json_binary_reader_begin(&r, in);
    vb.length = 0;
    for (;;) {
        // Growing first ensures the reader is asked for at least one byte, so a result of 0 can
        // only mean the end of the data.
        if (vb.length >= vb.capacity) vb_grow();
        size_t k = json_binary_reader_read(&r, vb.data + vb.length, vb.capacity - vb.length);
        if (k == 0) break;
        vb.length += k;
    }
    json_binary_reader_end(&r);
    if (size != nullptr) *size = vb.length;
    return vb_copy();
}

char * json_read_value_text(InputStream * in) {
    vb.length = 0;
    copy_value(in, 0);
    vb_append(0);
    return vb_copy();
}

// Goes through the same copy as json_read_value_text, so a skipped value is still checked and
// still subject to the size and depth limits; the copy is simply dropped.
void json_skip_value(InputStream * in) {
    vb.length = 0;
    copy_value(in, 0);
}

// Rebuilds a peer's error as a local one. Null, an empty object and a report whose Code is 0 all
// mean no error and return 0; otherwise the result comes from set_errno_from_report. The holder
// releases its report on each return.
int json_read_error_object(InputStream * in) {
    int c = read_nonws(in);
    if (c == 'n') {
        require_literal(in, "ull");
        return 0;
    }
    json_require_char(c, '{');
    skip_ws(in);
    if (pk(in) == '}') {
        rd(in);
        return 0;
    }
    ReportHolder holder;
    for (;;) {
        char name[kNameSize];
        json_read_string_buf(in, name, sizeof(name));
        json_expect_char(in, ':');
        if (holder.report == nullptr) holder.report = error_report_new();
        read_error_member(in, holder.report, name);
        c = read_nonws(in);
        if (c == ',') continue;
        json_require_char(c, '}');
        break;
    }
    if (holder.report->code == 0) return 0;
    return set_errno_from_report(holder.report);
}

int read_error_field(InputStream * in) {
    int code = 0;
    // Peeking leaves the zero of an empty argument in place, so the call below consumes the
    // terminator exactly once on both paths.
    if (json_peek_char(in) != 0) code = json_read_error_object(in);
    json_expect_char(in, 0);
    return code;
}

} // extern "C"
