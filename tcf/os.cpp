/* OS layer on Linux: start-up, socket wrappers with socket-layer error numbers, files, identity,
 * thread names, and the number and string helpers. */
#include "os.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>
#include <uuid/uuid.h>
#include <vector>

#include "errors.h"
#include "memory.h"

namespace {

// Wraps Linux calls behind one interface and converts numbers to and from text. Each socket
// wrapper passes its result through one function, which on failure replaces errno with the
// matching socket-layer number from a table. Doubles are written as digits and a power of ten by a
// fast integer reduction; the result is parsed back, and the shortest exact form is used if it
// does not match. Several getters return static buffers, so their results are shared and not for
// concurrent use.
struct SocketErrno {
    int linux_errno;
    int socket_number;
};

// Several Linux errors share one socket number, such as EACCES with EPERM and ECONNRESET with
// EPIPE, so the mapping cannot be reversed.
const SocketErrno kSocketErrors[] = {
    {EINTR, OS_WSAEINTR},
    {EBADF, OS_WSAEBADF},
    {EACCES, OS_WSAEACCES},
    {EPERM, OS_WSAEACCES},
    {EFAULT, OS_WSAEFAULT},
    {EINVAL, OS_WSAEINVAL},
    {EMFILE, OS_WSAEMFILE},
    {ENFILE, OS_WSAEMFILE},
    {EAGAIN, OS_WSAEWOULDBLOCK},
    {EINPROGRESS, OS_WSAEINPROGRESS},
    {EALREADY, OS_WSAEALREADY},
    {ENOTSOCK, OS_WSAENOTSOCK},
    {EDESTADDRREQ, OS_WSAEDESTADDRREQ},
    {EMSGSIZE, OS_WSAEMSGSIZE},
    {EPROTOTYPE, OS_WSAEPROTOTYPE},
    {ENOPROTOOPT, OS_WSAENOPROTOOPT},
    {EPROTONOSUPPORT, OS_WSAEPROTONOSUPPORT},
    {EOPNOTSUPP, OS_WSAEOPNOTSUPP},
    {EAFNOSUPPORT, OS_WSAEAFNOSUPPORT},
    {EADDRINUSE, OS_WSAEADDRINUSE},
    {EADDRNOTAVAIL, OS_WSAEADDRNOTAVAIL},
    {ENETDOWN, OS_WSAENETDOWN},
    {ENETUNREACH, OS_WSAENETUNREACH},
    {ENETRESET, OS_WSAENETRESET},
    {ECONNABORTED, OS_WSAECONNABORTED},
    {ECONNRESET, OS_WSAECONNRESET},
    {EPIPE, OS_WSAECONNRESET},
    {ENOBUFS, OS_WSAENOBUFS},
    {EISCONN, OS_WSAEISCONN},
    {ENOTCONN, OS_WSAENOTCONN},
    {ESHUTDOWN, OS_WSAESHUTDOWN},
    {ETIMEDOUT, OS_WSAETIMEDOUT},
    {ECONNREFUSED, OS_WSAECONNREFUSED},
    {EHOSTUNREACH, OS_WSAEHOSTUNREACH},
};

constexpr size_t kNameBuf = 256;
// Filled once by get_user_name; an empty first character means not yet known.
char user_name[kNameBuf];
char os_name[kNameBuf];
// Room for the 36 characters of a UUID and the terminator.
char uuid_text[37];

// Must receive the result straight from the system call, since another call in between could
// change errno. On success errno is left alone.
int socket_result(int rc) {
    if (rc < 0) os_set_socket_error(errno);
    return rc;
}

/* ---- number formatting ---- */

size_t put_digits_and_exponent(char * out, bool negative, uint64_t m, int d) {
    char * p = out;
    if (negative) *p++ = '-';
    p = std::to_chars(p, p + 24, m).ptr;
    // An exponent of 0 is left out and a positive one has no plus sign: 15 with -1 gives 15E-1,
    // and 15 with 0 gives 15.
    if (d != 0) {
        *p++ = 'E';
        p = std::to_chars(p, p + 8, d).ptr;
    }
    *p = '\0';
    return static_cast<size_t>(p - out);
}

/* The exact-arithmetic form: m x 2^e reduced to decimal digits and a power of ten. */
size_t format_binary_reduction(double x, char * out) {
    // Expects a finite, nonzero x; zero would never leave the loop that strips trailing zeros.
    // Throughout, the value is m times 2^e times 10^d, and the loops bring e to 0 while keeping
    // the product equal or nearly so.
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    bool negative = (bits >> 63) != 0;
    int exp_field = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t m = bits & ((uint64_t{1} << 52) - 1);
    int e;
    // Subnormal numbers have no implied top bit and share one fixed exponent.
    if (exp_field == 0) {
        e = -1074;
    } else {
        m |= uint64_t{1} << 52;
        // 1075 is the exponent bias 1023 plus the 52 fraction bits: for 1.0 the field is 1023, so
        // m is 2^52 and e is -52.
        e = exp_field - 1075;
    }
    int d = 0;
    const uint64_t two53 = uint64_t{1} << 53;
    const uint64_t two60 = uint64_t{1} << 60;
    const uint64_t two63 = uint64_t{1} << 63;
    // Each step removes one factor of a half. An even m is halved; an odd one is multiplied by 5
    // and d lowered, as a half equals 5 tenths. For 1.5, m shrinks to 3 with e at -1, then becomes
    // 15 with d at -1. Above 2^60 the odd case rounds instead, to keep m within 64 bits.
    while (e < 0) {
        if (m % 2 == 0) {
            m /= 2;
        } else if (m <= two60) {
            m *= 5;
            d--;
        } else {
            m = (m + 1) / 2;
        }
        e++;
    }
    // Doubles m while the result fits in 64 bits, and otherwise trades a decimal digit for room,
    // with rounding.
    while (e > 0) {
        if (m < two63) {
            m *= 2;
            e--;
        } else {
            m = (m + 5) / 10;
            d++;
        }
    }
    // Cuts m to at most 16 digits. The rounding here can lose the exact value, which is why
    // format_double_buf reads the text back.
    while (m > two53) {
        m = (m + 5) / 10;
        d++;
    }
    while (m % 10 == 0) {
        m /= 10;
        d++;
    }
    return put_digits_and_exponent(out, negative, m, d);
}

/* The shortest digits that read back, in the same digits-and-E form. */
size_t format_shortest(double x, char * out) {
    // Takes the scientific text from to_chars apart and joins its digits into one integer:
    // 1.25e-07 gives 125 with two digits after the point, so the exponent is -7 - 2 and the result
    // 125E-9. Expects a finite x, as the scan stops at the 'e'.
    char sci[40];
    auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    *res.ptr = '\0';
    const char * p = sci;
    bool negative = *p == '-';
    if (negative) p++;
    uint64_t m = 0;
    int digits_after_point = 0;
    bool after_point = false;
    for (; *p != 'e'; p++) {
        if (*p == '.') {
            after_point = true;
            continue;
        }
        m = m * 10 + static_cast<uint64_t>(*p - '0');
        if (after_point) digits_after_point++;
    }
    int exp10 = 0;
    // from_chars does not accept a leading plus sign, so it is skipped.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp10);
    int d = exp10 - digits_after_point;
    while (m != 0 && m % 10 == 0) {
        m /= 10;
        d++;
    }
    return put_digits_and_exponent(out, negative, m, d);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

extern "C" {

void init_os_layer(void) {
    // Takes the locale from the environment, which can change the decimal point in printf output.
    // The number code here uses to_chars and from_chars, which ignore the locale.
    setlocale(LC_ALL, "");
    // Writing to a connection closed by the other side then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
}

// Returns 0 when the table has no row for the error, which os_set_socket_error takes as a sign to
// keep the Linux number.
int os_socket_error_number(int linux_errno) {
    for (const SocketErrno & row : kSocketErrors) {
        if (row.linux_errno == linux_errno) return row.socket_number;
    }
    return 0;
}

int os_set_socket_error(int linux_errno) {
    int n = os_socket_error_number(linux_errno);
    errno = n != 0 ? ERR_WIN32_BASE + n : linux_errno;
    return errno;
}

int os_socket(int family, int type, int protocol) {
    return socket_result(socket(family, type | SOCK_CLOEXEC, protocol));
}

int os_connect(int sock, const struct sockaddr * addr, socklen_t len) {
    return socket_result(connect(sock, addr, len));
}

int os_accept(int sock, struct sockaddr * addr, socklen_t * len) {
    // An accepted socket does not inherit close-on-exec from the listening one, so the flag is
    // given again.
    return socket_result(accept4(sock, addr, len, SOCK_CLOEXEC));
}

int os_bind(int sock, const struct sockaddr * addr, socklen_t len) {
    return socket_result(bind(sock, addr, len));
}

int os_listen(int sock, int backlog) {
    return socket_result(listen(sock, backlog));
}

int os_recv(int sock, void * buf, size_t size, int flags) {
    return socket_result(static_cast<int>(recv(sock, buf, size, flags)));
}

int os_send(int sock, const void * buf, size_t size, int flags) {
    return socket_result(static_cast<int>(send(sock, buf, size, flags | MSG_NOSIGNAL)));
}

int os_setsockopt(int sock, int level, int option, const void * value, socklen_t len) {
    return socket_result(setsockopt(sock, level, option, value, len));
}

int os_getsockopt(int sock, int level, int option, void * value, socklen_t * len) {
    return socket_result(getsockopt(sock, level, option, value, len));
}

int os_getsockname(int sock, struct sockaddr * addr, socklen_t * len) {
    return socket_result(getsockname(sock, addr, len));
}

int os_shutdown(int sock, int how) {
    return socket_result(shutdown(sock, how));
}

int os_closesocket(int sock) {
    return socket_result(close(sock));
}

// Rounds down to whole milliseconds: 2500 sleeps for 2 ms, and anything under 1000 only yields the
// processor.
void os_usleep(unsigned usec) {
    unsigned ms = usec / 1000;
    if (ms == 0) {
        sched_yield();
        return;
    }
    struct timespec t = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    // nanosleep stores the time left in t when a signal interrupts it, so the repeat sleeps only
    // for the remainder.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Strict check: besides broken sequences it rejects overlong forms, surrogates and values above
// 0x10FFFF. Lead bytes 0xC0 and 0xC1 are excluded at once, since they could only start overlong
// forms.
int os_utf8_valid(const char * text) {
    const auto * p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0) {
        unsigned c = *p++;
        int more;
        uint32_t cp;
        if (c < 0x80) continue;
        if (c >= 0xC2 && c <= 0xDF) more = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) more = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) more = 3, cp = c & 0x07;
        else return 0;
        for (int i = 0; i < more; i++) {
            // The terminating NUL fails this test too, so a sequence cut short at the end never
            // makes the loop read past the text.
            if ((*p & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (*p++ & 0x3F);
        }
        // The bytes E0 80 80 are well formed by pattern but decode to 0, below the 0x800 that
        // needs three bytes.
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
        if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    }
    return 1;
}

int os_open(const char * path, int flags, int mode) {
    // An invalid path fails before reaching the kernel, with the error set through set_win32_error
    // instead of by open.
    if (!os_utf8_valid(path)) {
        set_win32_error(OS_ERROR_NO_UNICODE_TRANSLATION);
        return -1;
    }
    return open(path, flags | O_CLOEXEC, mode);
}

ssize_t os_pread(int fd, void * buf, size_t size, int64_t offset) {
    return pread(fd, buf, size, static_cast<off_t>(offset));
}

// Rebuilds the shared buffer on each call from the first two numbers of the kernel release; if
// uname fails, both are 0.
const char * get_os_name(void) {
    struct utsname u;
    int major = 0;
    int minor = 0;
    if (uname(&u) == 0) sscanf(u.release, "%d.%d", &major, &minor);
    snprintf(os_name, sizeof os_name, "Linux %d.%d", major, minor);
    return os_name;
}

// Looks up the effective user. A failure returns null with errno set and caches nothing, so the
// next call tries again.
const char * get_user_name(void) {
    if (user_name[0] != '\0') return user_name;
    struct passwd pw;
    struct passwd * found = nullptr;
    std::vector<char> buf(16384);
    int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || found == nullptr) {
        // A zero result without an entry means the user is unknown, which sets no error of its
        // own; ENOENT stands for that case.
        errno = rc != 0 ? rc : ENOENT;
        return nullptr;
    }
    copy_string_bounded(user_name, pw.pw_name, sizeof user_name);
    return user_name;
}

// The returned text is overwritten by the next call, so a caller that keeps it must copy it.
const char * create_uuid_string(void) {
    uuid_t id;
    uuid_generate_time(id);
    uuid_unparse_lower(id, uuid_text);
    return uuid_text;
}

int set_thread_name(const char * name) {
    // Linux allows 15 characters and a terminator for a thread name and refuses longer ones, so
    // the name is cut first.
    char cut[16];
    copy_string_bounded(cut, name, sizeof cut);
    return pthread_setname_np(pthread_self(), cut);
}

// Returns the full length of src, so a result of size or more means the text was cut: "abcdef"
// into 4 bytes stores "abc" and returns 6. With size 0 nothing is written, not even a terminator.
size_t copy_string_bounded(char * dst, const char * src, size_t size) {
    size_t len = strlen(src);
    if (size == 0) return len;
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return len;
}

// Scans the text by hand to find where the number ends and where its first nonzero digit is, then
// lets from_chars convert that range. The sign is handled apart, because from_chars refuses a
// plus, and applied last, so "-0" gives negative zero.
double parse_double(const char * text, char ** end) {
    const char * p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    const char * number = p;
    const char * first_digit = nullptr;
    int int_digits = 0;
    for (; is_digit(*p); p++, int_digits++) {
        if (first_digit == nullptr && *p != '0') first_digit = p;
    }
    int lead_frac_zeros = 0;
    bool any_digits = int_digits > 0;
    if (*p == '.') {
        p++;
        for (; is_digit(*p); p++) {
            any_digits = true;
            if (first_digit == nullptr) {
                if (*p != '0') first_digit = p;
                else lead_frac_zeros++;
            }
        }
    }
    const char * mantissa_end = p;
    long long written_exp = 0;
    if (*p == 'E' || *p == 'e') {
        const char * q = p + 1;
        bool exp_negative = false;
        if (*q == '+' || *q == '-') exp_negative = *q++ == '-';
        if (is_digit(*q)) {
            for (; is_digit(*q); q++) {
                // Stops adding digits once the value reaches a thousand million, far beyond any
                // double's range, so a long exponent cannot overflow; the remaining digits are
                // still consumed.
                if (written_exp < 1000000000) written_exp = written_exp * 10 + (*q - '0');
            }
            // The converted range takes in the exponent only if it has digits, so "1E+" is
            // converted as 1.
            mantissa_end = q;
            if (exp_negative) written_exp = -written_exp;
        }
        p = q;
    }
    if (end != nullptr) *end = const_cast<char *>(p);
    double x = 0;
    // Text without a nonzero digit needs no conversion and keeps x at 0, whatever exponent is
    // written.
    if (any_digits && first_digit != nullptr) {
        auto res = std::from_chars(number, mantissa_end, x, std::chars_format::general);
        // from_chars reports overflow and underflow alike and leaves x unchanged. For 1E400 the
        // order is 400, giving infinity; for 0.001E-400 it is -403, giving zero.
        if (res.ec == std::errc::result_out_of_range) {
            /* Decimal order of magnitude of the leading digit decides overflow or underflow. */
            long long order = int_digits > 0 && first_digit < number + int_digits
                                  ? (number + int_digits - first_digit) - 1 + written_exp
                                  : -(lead_frac_zeros + 1) + written_exp;
            x = order > 0 ? HUGE_VAL : 0.0;
        } else if (res.ec != std::errc()) {
            x = 0;
        }
    }
    return negative ? -x : x;
}

// Writes a terminated text into buf and returns its length. Zero is handled first because the
// reduction cannot take it; signbit is needed since -0.0 compares equal to 0. x must be finite.
size_t format_double_buf(double x, char * buf) {
    if (x == 0) {
        strcpy(buf, std::signbit(x) ? "-0" : "0");
        return strlen(buf);
    }
    size_t len = format_binary_reduction(x, buf);
    // The reduction may have rounded, so its text is kept only if it parses back to exactly x.
    if (parse_double(buf, nullptr) == x) return len;
    return format_shortest(x, buf);
}

// The result lives in the scratch arena: it is good until the next reset, is not to be freed, and
// may be requested on the dispatch thread only.
char * format_double(double x) {
    char buf[40];
    size_t len = format_double_buf(x, buf);
    char * p = static_cast<char *>(scratch_alloc(len + 1));
    memcpy(p, buf, len + 1);
    return p;
}

} // extern "C"
