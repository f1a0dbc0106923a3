/* qlString.cpp - bounded copies and the bounds-checked text calls.
 *
 * Every call here writes only inside the size it is given and always leaves a terminated text when
 * the destination is usable; an overflow is reported, never silently cut, except where the caller asks
 * for cutting (strendcpy and qlStrlcpy report the cut through their results).
 */
#include "quilmar.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool isSep(char c)
{
    return c == '/' || c == '\\';
}

} // namespace

extern "C" char *strendcpy(char *dst, const char *src, char *end)
{
    if (dst == nullptr || end == nullptr || dst >= end)
        return end;
    if (src == nullptr)
        src = "";
    while (dst < end - 1 && *src != '\0')
        *dst++ = *src++;
    *dst = '\0';
    return *src == '\0' ? dst : end;
}

extern "C" char *pathAppend(char *path, const char *part, char *end)
{
    if (path == nullptr || end == nullptr || path >= end)
        return end;
    if (part == nullptr)
        part = "";
    size_t len = strnlen(path, static_cast<size_t>(end - path));
    if (path + len == end)
        return end;
    if (len == 0)
        return strendcpy(path, part, end);
    while (len > 0 && isSep(path[len - 1]))
        len--;
    while (isSep(*part))
        part++;
    char *p = path + len;
    /* A path made only of separators is the root: keep its one separator. */
    p = strendcpy(p, "/", end);
    if (p == end)
        return end;
    return strendcpy(p, part, end);
}

extern "C" size_t qlStrlcpy(char *dst, const char *src, size_t size)
{
    size_t len = strlen(src);
    if (size == 0)
        return len;
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return len;
}

extern "C" size_t strnlen_s(const char *s, size_t maxsize)
{
    return s == nullptr ? 0 : strnlen(s, maxsize);
}

extern "C" errno_t strncpy_s(char *dst, rsize_t dstmax, const char *src, rsize_t n)
{
    if (dst == nullptr || dstmax == 0)
        return EINVAL;
    if (src == nullptr) {
        dst[0] = '\0';
        return EINVAL;
    }
    size_t len = strnlen(src, n);
    if (len >= dstmax) {
        dst[0] = '\0';
        return ERANGE;
    }
    memmove(dst, src, len);
    dst[len] = '\0';
    return 0;
}

extern "C" errno_t strncat_s(char *dst, rsize_t dstmax, const char *src, rsize_t n)
{
    if (dst == nullptr || dstmax == 0)
        return EINVAL;
    size_t have = strnlen(dst, dstmax);
    if (src == nullptr || have == dstmax) {
        dst[0] = '\0';
        return EINVAL;
    }
    size_t len = strnlen(src, n);
    if (have + len >= dstmax) {
        dst[0] = '\0';
        return ERANGE;
    }
    memmove(dst + have, src, len);
    dst[have + len] = '\0';
    return 0;
}

extern "C" errno_t memcpy_s(void *dst, rsize_t dstmax, const void *src, rsize_t n)
{
    if (dst == nullptr)
        return EINVAL;
    if (src == nullptr || n > dstmax) {
        memset(dst, 0, dstmax);
        return src == nullptr ? EINVAL : ERANGE;
    }
    memmove(dst, src, n);
    return 0;
}

extern "C" errno_t memset_s(void *dst, rsize_t dstmax, int c, rsize_t n)
{
    if (dst == nullptr)
        return EINVAL;
    /* Volatile stores, so that wiping a secret is not optimised away. */
    volatile unsigned char *p = static_cast<volatile unsigned char *>(dst);
    size_t count = n < dstmax ? n : dstmax;
    for (size_t i = 0; i < count; i++)
        p[i] = static_cast<unsigned char>(c);
    return n > dstmax ? ERANGE : 0;
}

extern "C" int snprintf_s(char *dst, rsize_t dstmax, const char *fmt, ...)
{
    if (dst == nullptr || dstmax == 0 || fmt == nullptr)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(dst, dstmax, fmt, ap);
    va_end(ap);
    if (n < 0) {
        dst[0] = '\0';
        return -1;
    }
    return n;
}

extern "C" int printf_s(const char *fmt, ...)
{
    if (fmt == nullptr)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}

/* ---- sscanf_s ----------------------------------------------------------------------------------- */

namespace {

/* One scan in progress: the input read so far and what the caller has been given. */
struct Scan {
    const char *in;
    size_t pos = 0;
    int assigned = 0;
    bool converted = false; /* a conversion has completed (an EOF result is then no longer possible) */
};

enum class Step { NEXT, STOP, INPUT_FAILURE, VIOLATION };

/* One conversion directive: "%" [*] [width] [length] conversion, with a scan set for "[". */
struct Directive {
    bool suppress = false;
    size_t width = 0; /* 0: none given */
    char length[3] = {};
    char conv = 0;
    bool negated = false;
    const char *set = nullptr; /* the scan set's characters, setLen of them */
    size_t setLen = 0;
    const char *text = nullptr; /* the whole directive, textLen characters */
    size_t textLen = 0;
};

bool isSpace(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

void skipSpace(Scan &s)
{
    while (isSpace(s.in[s.pos]))
        s.pos++;
}

/* Reads the directive at f (just behind "%"); the end of the directive, or NULL for a malformed one. */
const char *parseDirective(const char *start, Directive &d)
{
    const char *f = start;
    if (*f == '*') {
        d.suppress = true;
        f++;
    }
    while (isdigit(static_cast<unsigned char>(*f))) {
        d.width = d.width * 10 + static_cast<size_t>(*f++ - '0');
        if (d.width > RSIZE_MAX)
            return nullptr;
    }
    for (size_t n = 0; strchr("hljztL", *f) != nullptr && *f != '\0' && n < 2; n++)
        d.length[n] = *f++;
    d.conv = *f++;
    if (d.conv == '\0')
        return nullptr;
    if (d.conv == '[') {
        d.negated = *f == '^';
        if (d.negated)
            f++;
        d.set = f;
        if (*f == ']')
            f++; /* a leading ']' belongs to the set */
        while (*f != '\0' && *f != ']')
            f++;
        if (*f != ']')
            return nullptr;
        d.setLen = static_cast<size_t>(f - d.set);
        f++;
    }
    d.text = start - 1;
    d.textLen = static_cast<size_t>(f - d.text);
    return f;
}

bool inSet(const Directive &d, char c)
{
    bool found = false;
    for (size_t i = 0; i < d.setLen && !found; i++) {
        bool range = i > 0 && i + 1 < d.setLen && d.set[i] == '-';
        if (range)
            found = static_cast<unsigned char>(d.set[i - 1]) <= static_cast<unsigned char>(c) &&
                    static_cast<unsigned char>(c) <= static_cast<unsigned char>(d.set[i + 1]);
        else
            found = d.set[i] == c;
    }
    return found != d.negated;
}

/* %s, %c and %[: the field is measured first and copied only when it fits. */
Step scanText(Scan &s, const Directive &d, va_list *ap)
{
    char *dst = nullptr;
    rsize_t size = 0;
    if (!d.suppress) {
        dst = va_arg(*ap, char *);
        size = va_arg(*ap, rsize_t);
        if (dst == nullptr || size > RSIZE_MAX)
            return Step::VIOLATION;
    }
    if (d.length[0] != '\0')
        return Step::STOP; /* wide characters are not supported */
    if (d.conv == 's')
        skipSpace(s);
    const char *field = s.in + s.pos;
    size_t width = d.width != 0 ? d.width : d.conv == 'c' ? 1 : RSIZE_MAX;
    size_t n = 0;
    while (n < width && field[n] != '\0' &&
           (d.conv == 'c' || (d.conv == 's' ? !isSpace(field[n]) : inSet(d, field[n]))))
        n++;
    if (n == 0)
        return field[0] == '\0' ? Step::INPUT_FAILURE : Step::STOP;
    bool whole = d.conv != 'c' || n == width;
    size_t need = d.conv == 'c' ? n : n + 1;
    if (!whole || (!d.suppress && need > size)) {
        if (dst != nullptr && size > 0)
            dst[0] = '\0';
        return Step::STOP;
    }
    if (!d.suppress) {
        memcpy(dst, field, n);
        if (d.conv != 'c')
            dst[n] = '\0';
        s.assigned++;
    }
    s.pos += n;
    s.converted = true;
    return Step::NEXT;
}

/* %n: the characters read so far, stored at the width its length modifier names. */
Step storeCount(Scan &s, const Directive &d, va_list *ap)
{
    if (d.suppress)
        return Step::NEXT;
    void *p = va_arg(*ap, void *);
    if (p == nullptr)
        return Step::VIOLATION;
    const char *len = d.length;
    if (strcmp(len, "hh") == 0)
        *static_cast<signed char *>(p) = static_cast<signed char>(s.pos);
    else if (strcmp(len, "h") == 0)
        *static_cast<short *>(p) = static_cast<short>(s.pos);
    else if (strcmp(len, "l") == 0)
        *static_cast<long *>(p) = static_cast<long>(s.pos);
    else if (strcmp(len, "ll") == 0)
        *static_cast<long long *>(p) = static_cast<long long>(s.pos);
    else if (strcmp(len, "j") == 0)
        *static_cast<intmax_t *>(p) = static_cast<intmax_t>(s.pos);
    else if (strcmp(len, "z") == 0)
        *static_cast<size_t *>(p) = s.pos;
    else if (strcmp(len, "t") == 0)
        *static_cast<ptrdiff_t *>(p) = static_cast<ptrdiff_t>(s.pos);
    else
        *static_cast<int *>(p) = static_cast<int>(s.pos);
    return Step::NEXT;
}

/* Numbers and pointers: the C library converts the one directive, "%n" telling how far it read. */
Step scanOther(Scan &s, const Directive &d, va_list *ap)
{
    if (strchr("diouxXaAeEfFgGp", d.conv) == nullptr)
        return Step::STOP;
    char fmt[64];
    if (d.textLen + 3 > sizeof fmt)
        return Step::STOP;
    memcpy(fmt, d.text, d.textLen);
    memcpy(fmt + d.textLen, "%n", 3);
    int read = -1;
    int r = 0;
    if (d.suppress) {
        r = sscanf(s.in + s.pos, fmt, &read);
    } else {
        void *p = va_arg(*ap, void *);
        if (p == nullptr)
            return Step::VIOLATION;
        r = sscanf(s.in + s.pos, fmt, p, &read);
    }
    if (r == EOF)
        return Step::INPUT_FAILURE;
    if (read < 0)
        return Step::STOP;
    s.pos += static_cast<size_t>(read);
    s.assigned += d.suppress ? 0 : 1;
    s.converted = true;
    return Step::NEXT;
}

Step scanDirective(Scan &s, const Directive &d, va_list *ap)
{
    switch (d.conv) {
    case 's':
    case 'c':
    case '[':
        return scanText(s, d, ap);
    case 'n':
        return storeCount(s, d, ap);
    case '%':
        skipSpace(s);
        if (s.in[s.pos] == '\0')
            return Step::INPUT_FAILURE;
        return s.in[s.pos] == '%' ? (s.pos++, Step::NEXT) : Step::STOP;
    default:
        return scanOther(s, d, ap);
    }
}

} // namespace

extern "C" int sscanf_s(const char *buffer, const char *format, ...)
{
    if (buffer == nullptr || format == nullptr)
        return EOF;
    va_list ap;
    va_start(ap, format);
    Scan s{buffer};
    Step step = Step::NEXT;
    for (const char *f = format; *f != '\0' && step == Step::NEXT;) {
        if (isSpace(*f)) {
            skipSpace(s);
            while (isSpace(*f))
                f++;
        } else if (*f != '%') {
            step = s.in[s.pos] == '\0' ? Step::INPUT_FAILURE : s.in[s.pos] == *f ? Step::NEXT : Step::STOP;
            s.pos += step == Step::NEXT ? 1 : 0;
            f++;
        } else {
            Directive d;
            f = parseDirective(f + 1, d);
            step = f == nullptr ? Step::STOP : scanDirective(s, d, &ap);
        }
    }
    va_end(ap);
    if (step == Step::VIOLATION || (step == Step::INPUT_FAILURE && !s.converted))
        return EOF;
    return s.assigned;
}
