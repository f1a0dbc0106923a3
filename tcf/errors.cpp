/* Error codes, message slots, texts, error reports and the fatal exit. */
#include "errors.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <new>
#include <string>

#include "events.h"
#include "exceptions.h"
#include "json.h"
#include "memory.h"
#include "os.h"
#include "streams.h"
#include "threads.h"
#include "trace.h"

namespace {

// Indexed by code minus ERR_FIXED_FIRST, so the order must follow the codes; the assertion below
// notices a missing or surplus text, but not two that are swapped.
const char * const kFixedTexts[] = {
    "Unspecified failure",
    "JSON syntax error",
    "Protocol format error",
    "Buffer overflow",
    "Channel closed",
    "Command canceled",
    "Unknown peer",
    "Invalid BASE64 string",
    "End of file",
    "Already stopped",
    "Already exited",
    "Already running",
    "Already attached",
    "Execution context is running",
    "Invalid data size",
    "Invalid context",
    "Invalid address",
    "Invalid expression",
    "Format is not supported",
    "Invalid number",
    "Error reading DWARF data",
    "Symbol not found",
    "Unsupported command",
    "Invalid data type",
    "Command is not recognized",
    "Invalid transport name",
    "Invalid data cache state",
    "Context is not active",
    "Invalid address of containing object",
};
static_assert(sizeof kFixedTexts / sizeof kFixedTexts[0] == ERR_FIXED_LAST - ERR_FIXED_FIRST + 1);

const char kNotMainThread[] =
    "Cannot get error message text: errno_to_str() must be called from the main thread";

/* English texts of the Win32-style codes this program can produce. */
struct SystemText {
    unsigned code;
    const char * text;
};

const SystemText kSystemTexts[] = {
    {2, "The system cannot find the file specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {122, "The data area passed to a system call is too small."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {535, "There is a process on other end of the pipe."},
    {OS_ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {OS_WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {OS_WSAEBADF, "The file handle supplied is not valid."},
    {OS_WSAEACCES, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {OS_WSAEFAULT, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {OS_WSAEINVAL, "An invalid argument was supplied."},
    {OS_WSAEMFILE, "Too many open sockets."},
    {OS_WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."},
    {OS_WSAEINPROGRESS, "A blocking operation is currently executing."},
    {OS_WSAEALREADY, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {OS_WSAENOTSOCK, "An operation was attempted on something that is not a socket."},
    {OS_WSAEDESTADDRREQ, "A required address was omitted from an operation on a socket."},
    {OS_WSAEMSGSIZE, "A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {OS_WSAEPROTOTYPE, "A protocol was specified in the socket function call that does not support the semantics of the socket type requested."},
    {OS_WSAENOPROTOOPT, "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {OS_WSAEPROTONOSUPPORT, "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {OS_WSAEOPNOTSUPP, "The attempted operation is not supported for the type of object referenced."},
    {OS_WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used."},
    {OS_WSAEADDRINUSE, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {OS_WSAEADDRNOTAVAIL, "The requested address is not valid in its context."},
    {OS_WSAENETDOWN, "A socket operation encountered a dead network."},
    {OS_WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {OS_WSAENETRESET, "The connection has been broken due to keep-alive activity detecting a failure while the operation was in progress."},
    {OS_WSAECONNABORTED, "An established connection was aborted by the software in your host machine."},
    {OS_WSAECONNRESET, "An existing connection was forcibly closed by the remote host."},
    {OS_WSAENOBUFS, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
    {OS_WSAEISCONN, "A connect request was made on an already connected socket."},
    {OS_WSAENOTCONN, "A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied."},
    {OS_WSAESHUTDOWN, "A request to send or receive data was disallowed because the socket had already been shut down in that direction with a previous shutdown call."},
    {OS_WSAETIMEDOUT, "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
    {OS_WSAECONNREFUSED, "No connection could be made because the target machine actively refused it."},
    {OS_WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
};

// One recorded error, read according to kind. A message slot has its own text and the code beneath
// it in base; a resolver slot has the resolver's code in base; a report slot has the report's
// code, moved up by ERR_REPORT_BASE. The slot owns message and holds one reference to report.
struct Slot {
    int kind = 0;
    int base = 0;
    int sys_errno = 0; /* kind 2 with EAI_SYSTEM: the errno the resolver left */
    char * message = nullptr;
    ErrorReport * report = nullptr;
};

// Used as a ring, so a slot code keeps its meaning until ERR_SLOT_COUNT further allocations; after
// that the same number names a newer error. A report taken with error_report_get outlives the
// slot.
Slot slots[ERR_SLOT_COUNT];
int next_slot = 0;

/* Chains of slots (a slot's base or report code naming another slot) are followed at most this
 * far: a peer can make a report whose code names a slot, even the slot itself. */
constexpr int kMaxSlotChain = ERR_SLOT_COUNT;

/* The shared text buffer for rendered formats and system texts (dispatch thread). */
char * text_buf = nullptr;
size_t text_cap = 0;

// One per thread, so runtime_errno_text and gai_text work away from the dispatch thread; the next
// such text on the same thread overwrites it.
thread_local char small_buf[96];

// Returns room for len characters and a terminator, valid until the next call. The buffer grows
// when short and shrinks when far too large: 100 characters give 356 bytes, which serve lengths up
// to 228; after a text of 5000 (5256 bytes), one of 100 brings it back to 356.
char * shared_text(size_t len) {
    if (text_buf == nullptr || text_cap < len + 128 || text_cap > len + 2048) {
        text_cap = len + 256;
        text_buf = static_cast<char *>(loc_realloc(text_buf, text_cap));
    }
    return text_buf;
}

const char * put_shared_text(const std::string & s) {
    char * buf = shared_text(s.size());
    memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    return buf;
}

Slot * slot_of(int code) {
    if (!is_message_slot_code(code)) return nullptr;
    return &slots[code - ERR_SLOT_FIRST];
}

bool is_win32_code(int code) {
    return code >= ERR_WIN32_BASE && code < ERR_WIN32_BASE + 0x10000;
}

/* The English text of a Win32-style code, trimmed: trailing spaces and control characters, then
 * one trailing full stop. */
std::string system_message_text(unsigned code) {
    // Code 5 gives "Access is denied"; a code without a row, such as 3, gives "System error code
    // 0x00000003".
    for (const SystemText & row : kSystemTexts) {
        if (row.code != code) continue;
        std::string s = row.text;
        while (!s.empty() && (s.back() == ' ' || static_cast<unsigned char>(s.back()) < 0x20)) s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    }
    char buf[48];
    snprintf(buf, sizeof buf, "System error code 0x%08x", code);
    return buf;
}

const char * runtime_errno_text(int code) {
    // glibc returns null for a number it does not know and uses no shared buffer, so this works on
    // any thread.
    const char * text = strerrordesc_np(code);
    if (text != nullptr && *text != '\0') return text;
    snprintf(small_buf, sizeof small_buf, "Error 0x%08x", static_cast<unsigned>(code));
    return small_buf;
}

/* Resolver error text; EAI_SYSTEM stands for the errno the resolver left, given here. */
const char * gai_text(int gai_error, int sys_errno) {
    if (gai_error == 0) return "Success";
    if (gai_error == EAI_SYSTEM && sys_errno != 0) return runtime_errno_text(sys_errno);
    static const int kKnown[] = {EAI_BADFLAGS, EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_FAMILY,
                                 EAI_SOCKTYPE, EAI_SERVICE, EAI_MEMORY, EAI_SYSTEM, EAI_OVERFLOW,
                                 EAI_NODATA, EAI_ADDRFAMILY};
    for (int known : kKnown) {
        if (known == gai_error) return gai_strerror(gai_error);
    }
    snprintf(small_buf, sizeof small_buf, "GAI Error Code %d", gai_error);
    return small_buf;
}

/* ---- rendering of a report's format ---- */

/* Decodes a JSON string text; false when the reader rejects it. */
bool decode_json_string(const char * text, std::string & out) {
    InputStream inp;
    memory_input_stream_init(&inp, text, strlen(text));
    char * decoded = nullptr;
    TrapFrame frame;
    // The reader reports bad input by raising an exception; the trap turns that into false, so a
    // malformed parameter does not unwind through the rendering.
    if (!trap_call(frame, [&] { decoded = json_read_string_alloc(&inp); })) return false;
    if (decoded == nullptr) return false;
    out = decoded;
    loc_free(decoded);
    return true;
}

/* Reads a JSON number text; false when the reader rejects it. */
bool read_json_number(const char * text, double & x) {
    InputStream inp;
    memory_input_stream_init(&inp, text, strlen(text));
    TrapFrame frame;
    return trap_call(frame, [&] { x = json_read_double(&inp); }) != 0;
}

/* x truncated toward zero as a long, or false when it does not fit. */
bool to_long(double x, long & v) {
    // Written as a negation so that NaN, which fails both comparisons, is refused too. The upper
    // test is strict because a 64-bit LONG_MAX becomes 2^63 as a double, one more than a long can
    // hold, and converting such a value is undefined.
    if (!(x > static_cast<double>(LONG_MIN) - 1.0 && x < static_cast<double>(LONG_MAX))) return false;
    v = static_cast<long>(x);
    return true;
}

// param is JSON text. A string is decoded whatever the type; other values are copied as they stand
// unless type is number. For numbers, 0.256 as percent gives 25%, 3.9 as integer gives 3, and
// 1234567 without a style gives 1.23457e+06. Text that cannot be read or converted is shown raw
// instead of being lost.
void render_param(std::string & out, const char * param, const std::string & type, const std::string & style) {
    if (param[0] == '"') {
        std::string decoded;
        if (decode_json_string(param, decoded)) out += decoded;
        else out += param;
        return;
    }
    if (type != "number") {
        out += param;
        return;
    }
    double x = 0;
    char buf[64];
    long v = 0;
    if (!read_json_number(param, x)) {
        out += param;
    } else if (style == "percent") {
        if (to_long(x * 100, v)) snprintf(buf, sizeof buf, "%ld%%", v), out += buf;
        else out += param;
    } else if (style == "integer") {
        if (to_long(x, v)) snprintf(buf, sizeof buf, "%ld", v), out += buf;
        else out += param;
    } else {
        snprintf(buf, sizeof buf, "%g", x);
        out += buf;
    }
}

/* Reads a run of lower-case letters, keeping the first 15. */
std::string read_word(const char *& p) {
    // Letters past the 15th are skipped, not left, so that p ends behind the word and the caller
    // stays in step with the format.
    std::string w;
    while (*p >= 'a' && *p <= 'z') {
        if (w.size() < 15) w += *p;
        p++;
    }
    return w;
}

/* A peer's format can repeat a large parameter many times: rendered texts stop at the size of the
 * largest message the wire takes. */
constexpr size_t kMaxRenderedText = 16u << 20;

void render_text(std::string & out, const ErrorReport * report);

// The string is passed into render_text instead of being returned from it, so that the part built
// before a failed allocation survives the exception.
std::string render_format(const ErrorReport * report) {
    std::string out;
    try {
        render_text(out, report);
    } catch (const std::bad_alloc &) {
        /* What fits is kept: a peer's text must not end the process. */
    }
    // The loop tests the size between steps, so one last large parameter can carry the text past
    // the limit.
    if (out.size() > kMaxRenderedText) out.resize(kMaxRenderedText);
    return out;
}

// Expands {index,type,style} fields, with type and style optional. Quotes make text literal, and a
// doubled quote outside them stands for one: with 7 as the first parameter, "It''s
// {0,number,integer} of '{1}'" becomes "It's 7 of {1}".
void render_text(std::string & out, const ErrorReport * report) {
    const char * p = report->format;
    bool quoted = false;
    while (*p != '\0' && out.size() < kMaxRenderedText) {
        char c = *p++;
        if (quoted) {
            if (c == '\'') quoted = false;
            else out += c;
            continue;
        }
        if (c == '\'') {
            if (*p == '\'') {
                out += '\'';
                p++;
            } else {
                quoted = true;
            }
            continue;
        }
        if (c != '{') {
            out += c;
            continue;
        }
        /* The index saturates: it only has to compare against param_count. */
        long index = 0;
        // Without digits the index stays 0, so {} means the first parameter.
        while (*p >= '0' && *p <= '9') {
            if (index <= INT_MAX) index = index * 10 + (*p - '0');
            p++;
        }
        std::string type, style;
        if (*p == ',') {
            p++;
            type = read_word(p);
            if (*p == ',') {
                p++;
                style = read_word(p);
            }
        }
        while (*p != '\0' && *p != '}') p++;
        // An unclosed brace takes the rest of the format with it; the final zero is not stepped
        // over, so the outer loop ends there.
        if (*p == '}') p++;
        if (index < report->param_count && report->params[index] != nullptr) {
            render_param(out, report->params[index], type, style);
        }
    }
}

std::string json_string_text(const char * s) {
    ByteBufferStream buf;
    OutputStream * out = byte_buffer_stream_init(&buf);
    json_write_string(out, s);
    char * data = nullptr;
    size_t size = 0;
    byte_buffer_stream_take(&buf, &data, &size);
    std::string text(data, size);
    loc_free(data);
    return text;
}

// json has to be valid JSON text already, as it is stored unchanged. Items are put in front, so
// the list runs from the newest to the oldest, and an existing name is not replaced.
void add_prop(ErrorReport * report, const char * name, const std::string & json) {
    auto * item = static_cast<ErrorReportItem *>(loc_alloc_zero(sizeof(ErrorReportItem)));
    item->name = loc_strdup(name);
    item->value = loc_strdup(json.c_str());
    item->next = report->props;
    report->props = item;
}

void add_win32_props(ErrorReport * report, int w) {
    error_report_add_int_prop(report, "AltCode", w);
    error_report_add_str_prop(report, "AltOrg", "_WIN32");
}

void add_runtime_props(ErrorReport * report, int code) {
    report->runtime_errno = code;
    error_report_add_int_prop(report, "AltCode", code);
    error_report_add_str_prop(report, "AltOrg", "MSC");
}

uint64_t now_ms() {
    struct timespec ts;
    if (tcf_clock_gettime(TCF_CLOCK_WALL, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

} // namespace

extern "C" {

int is_message_slot_code(int code) {
    return code >= ERR_SLOT_FIRST && code < ERR_SLOT_FIRST + ERR_SLOT_COUNT;
}

// Takes the oldest slot, whose message and report are given up here. Callers must therefore finish
// reading anything an older code refers to before they call this. Returns the new code and leaves
// it in errno as well.
int alloc_message_slot(int kind) {
    int index = next_slot;
    next_slot = (next_slot + 1) % ERR_SLOT_COUNT;
    Slot & s = slots[index];
    error_report_release(s.report);
    loc_free(s.message);
    s.kind = kind;
    s.base = 0;
    s.sys_errno = 0;
    s.message = nullptr;
    s.report = nullptr;
    errno = ERR_SLOT_FIRST + index;
    return errno;
}

// Follows slots down to a code that is not a slot. A message slot made over EINVAL gives EINVAL; a
// resolver slot gives ERR_UNSPECIFIED, since its base is a resolver number that would be misread
// as an errno; a report made from a runtime errno gives that errno.
int error_base_code(int code) {
    for (int depth = 0; depth < kMaxSlotChain; depth++) {
        Slot * s = slot_of(code);
        if (s == nullptr) return code;
        if (s->kind != ERR_SLOT_MESSAGE && s->kind != ERR_SLOT_REPORT) return ERR_UNSPECIFIED;
        if (s->report != nullptr && s->report->runtime_errno != 0) return s->report->runtime_errno;
        code = s->base;
    }
    return ERR_UNSPECIFIED;
}

// Wraps code in a message slot and returns the slot's code. "Bad size" over EINVAL reads "Bad
// size. Invalid argument"; a message already ending in a full stop or a newline gets just a space
// between. ERR_UNSPECIFIED adds no text of its own, and code 0 or a null message makes no slot.
int set_errno_msg(int code, const char * msg) {
    errno = code;
    if (code == 0 || msg == nullptr) return code;
    // Base and text are worked out before the slot is allocated: the ring may hand out the very
    // slot that code names, and its contents would be gone.
    int base = error_base_code(code);
    std::string text;
    if (code == ERR_UNSPECIFIED) {
        text = msg;
    } else if (*msg == '\0') {
        text = errno_to_str(code);
    } else {
        size_t len = strlen(msg);
        text = msg;
        text += (msg[len - 1] == '.' || msg[len - 1] == '\n') ? " " : ". ";
        text += errno_to_str(code);
    }
    int slot = alloc_message_slot(ERR_SLOT_MESSAGE);
    Slot & s = slots[slot - ERR_SLOT_FIRST];
    s.base = base;
    s.message = loc_strdup(text.c_str());
    // Set again, as the copying in between may have changed errno.
    errno = slot;
    return slot;
}

int set_errno_fmt(int code, const char * fmt, ...) {
    constexpr size_t kLimit = 8192;
    char local[256];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(local, sizeof local, fmt, ap);
    va_end(ap);
    // A formatting failure, an empty text or one of 8192 bytes or more leaves the plain code,
    // without a message.
    if (len <= 0 || static_cast<size_t>(len) >= kLimit) {
        errno = code;
        return errno;
    }
    if (static_cast<size_t>(len) < sizeof local) return set_errno_msg(code, local);
    std::string buf(static_cast<size_t>(len) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    return set_errno_msg(code, buf.c_str());
}

int set_gai_error(int gai_error) {
    // Saved first: for EAI_SYSTEM the real cause is in errno, which the next line overwrites.
    int sys_errno = errno;
    errno = gai_error;
    if (gai_error == 0) return 0;
    int slot = alloc_message_slot(ERR_SLOT_GAI);
    slots[slot - ERR_SLOT_FIRST].base = gai_error;
    if (gai_error == EAI_SYSTEM) slots[slot - ERR_SLOT_FIRST].sys_errno = sys_errno;
    errno = slot;
    return slot;
}

int set_errno_from_report(ErrorReport * report) {
    errno = 0;
    if (report == nullptr) return 0;
    // Counted before the allocation, because the recycled slot may hold the last other reference
    // to this same report.
    report->refcount++;
    int slot = alloc_message_slot(ERR_SLOT_REPORT);
    slots[slot - ERR_SLOT_FIRST].report = report;
    /* A peer chooses the code: the addition wraps in 32 bits instead of overflowing. */
    slots[slot - ERR_SLOT_FIRST].base = (int)((unsigned)report->code + ERR_REPORT_BASE);
    errno = slot;
    return slot;
}

// A number below 0x10000 becomes an offset from ERR_WIN32_BASE and needs no slot, whatever the
// thread. A larger one needs a slot for its text, and as slots belong to the dispatch thread,
// other threads get ERR_UNSPECIFIED.
int set_win32_error(unsigned long w) {
    if (w == 0) {
        errno = 0;
        return 0;
    }
    if (w < 0x10000) {
        errno = ERR_WIN32_BASE + static_cast<int>(w);
        return errno;
    }
    if (!in_dispatch_thread()) {
        errno = ERR_UNSPECIFIED;
        return errno;
    }
    std::string text = system_message_text(static_cast<unsigned>(w));
    int slot = alloc_message_slot(ERR_SLOT_MESSAGE);
    slots[slot - ERR_SLOT_FIRST].base = ERR_UNSPECIFIED;
    slots[slot - ERR_SLOT_FIRST].message = loc_strdup(text.c_str());
    errno = slot;
    return slot;
}

int set_nt_status_error(unsigned long status) {
    if (status == 0) {
        errno = 0;
        return 0;
    }
    char text[48];
    snprintf(text, sizeof text, "NTSTATUS 0x%08lx", status);
    int slot = alloc_message_slot(ERR_SLOT_MESSAGE);
    slots[slot - ERR_SLOT_FIRST].base = ERR_UNSPECIFIED;
    slots[slot - ERR_SLOT_FIRST].message = loc_strdup(text);
    errno = slot;
    return slot;
}

const char * gai_error_text(int gai_error) {
    // For EAI_SYSTEM the cause is read from errno now, so call this before anything else can
    // change it.
    return gai_text(gai_error, errno);
}

// The result may lie in a slot, the shared buffer or the thread's small buffer, so it has to be
// copied if it must outlive the next error call. Fixed and runtime codes work on any thread; for
// slot and Win32-style codes, threads other than the dispatch thread get a fixed sentence instead.
const char * errno_to_str(int code) {
    for (int depth = 0; depth <= kMaxSlotChain; depth++) {
        if (code == 0) return "Success";
        if (code >= ERR_FIXED_FIRST && code <= ERR_FIXED_LAST) return kFixedTexts[code - ERR_FIXED_FIRST];
        Slot * s = slot_of(code);
        if (s != nullptr) {
            if (!in_dispatch_thread()) return kNotMainThread;
            /* A slot's own text comes first: the report made from it holds the same text as
             * its format, and rendering that would eat quotes and braces of the message. */
            if (s->kind == ERR_SLOT_MESSAGE && s->message != nullptr) return s->message;
            if (s->kind == ERR_SLOT_GAI) return gai_text(s->base, s->sys_errno);
            if (s->report != nullptr && s->report->format != nullptr) return put_shared_text(render_format(s->report));
            // A report without a format is described by its code, which may name another slot;
            // hence the bounded loop.
            if (s->kind == ERR_SLOT_REPORT) {
                code = s->base;
                continue;
            }
            return kFixedTexts[0];
        }
        if (is_win32_code(code)) {
            if (!in_dispatch_thread()) return kNotMainThread;
            return put_shared_text(system_message_text(static_cast<unsigned>(code - ERR_WIN32_BASE)));
        }
        return runtime_errno_text(code);
    }
    return kFixedTexts[0];
}

ErrorReport * error_report_new(void) {
    auto * r = static_cast<ErrorReport *>(loc_alloc_zero(sizeof(ErrorReport)));
    r->refcount = 1;
    return r;
}

// Returns a report with a reference for the caller, or null for code 0. A slot's report is built
// on the first request and kept there, so later requests share it.
ErrorReport * error_report_get(int code) {
    Slot * s = slot_of(code);
    if (s != nullptr && s->report != nullptr) {
        s->report->refcount++;
        return s->report;
    }
    if (code == 0) return nullptr;
    ErrorReport * r = error_report_new();
    r->time = now_ms();
    r->format = loc_strdup(errno_to_str(code));
    int c = code;
    if (is_win32_code(c)) {
        add_win32_props(r, c - ERR_WIN32_BASE);
        c = ERR_UNSPECIFIED;
    }
    bool skip_range = false;
    if (s != nullptr) {
        if (s->kind == ERR_SLOT_MESSAGE) {
            c = s->base;
        } else {
            // A resolver error is reported as unspecified and skips the range test, its number
            // being neither an errno nor a Win32 code; the text still tells it.
            c = ERR_UNSPECIFIED;
            skip_range = true;
        }
    }
    // Codes outside the report range travel as ERR_UNSPECIFIED, with the real number in AltCode
    // and its origin in AltOrg. A message slot over a Win32-style code can get here with that code
    // in c.
    if (!skip_range && (c < ERR_REPORT_BASE || c > ERR_SLOT_FIRST + ERR_SLOT_COUNT - 1)) {
        if (is_win32_code(c)) add_win32_props(r, c - ERR_WIN32_BASE);
        else add_runtime_props(r, c);
        c = ERR_UNSPECIFIED;
    }
    r->code = c - ERR_REPORT_BASE;
    if (s != nullptr) {
        // The second reference is the slot's; alloc_message_slot releases it when the slot is used
        // again.
        r->refcount++;
        s->report = r;
    }
    return r;
}

void error_report_release(ErrorReport * report) {
    if (report == nullptr) return;
    if (--report->refcount > 0) return;
    while (report->props != nullptr) {
        ErrorReportItem * next = report->props->next;
        loc_free(report->props->name);
        loc_free(report->props->value);
        loc_free(report->props);
        report->props = next;
    }
    for (int i = 0; i < report->param_count; i++) loc_free(report->params[i]);
    loc_free(report->params);
    loc_free(report->format);
    loc_free(report);
}

void error_report_add_int_prop(ErrorReport * report, const char * name, int64_t value) {
    add_prop(report, name, std::to_string(value));
}

void error_report_add_str_prop(ErrorReport * report, const char * name, const char * value) {
    add_prop(report, name, json_string_text(value));
}

void error_report_add_param(ErrorReport * report, const char * json_value) {
    if (report->param_count >= report->param_capacity) {
        report->param_capacity += 4;
        report->params = static_cast<char **>(
            loc_realloc(report->params, sizeof(char *) * static_cast<size_t>(report->param_capacity)));
    }
    report->params[report->param_count++] = loc_strdup(json_value);
}

void fatal_if_error(int code) {
    if (code == 0) return;
    const char * text = errno_to_str(code);
    if (log_file != nullptr) {
        log_trace(0, "Fatal error %d: %s", code, text);
        log_trace(0, "  Exiting agent...");
        // The log already is the standard error stream, so going on would print the message twice.
        if (log_file == stderr) exit(1);
    }
    fprintf(stderr, "Fatal error %d: %s\n", code, text);
    fprintf(stderr, "  Exiting agent...\n");
    exit(1);
}

// An exit status keeps the low byte alone. A code such as 0x100 would end as 0 and look like
// success, so it becomes 1.
int error_exit_status(int code) {
    int low = code & 0xFF;
    return low != 0 ? low : 1;
}

} // extern "C"
