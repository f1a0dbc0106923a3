/* qlString.cpp - bounded copies and the bounds-checked text calls.
 *
 * Every call here writes only inside the size it is given and always leaves a terminated text when
 * the destination is usable; an overflow is reported, never silently cut, except where the caller asks
 * for cutting (strendcpy and qlStrlcpy report the cut through their results).
 */
#include "quilmar.h"

#include <cerrno>
#include <cstdarg>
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
