/* qmcInternal.h - small C++ pieces the runtime's modules share inside the library: the Quilmar
 * layer's guards (descriptors, cJSON trees, the failure return that leaves its reason in errno), a
 * number reader, and the names the bundle writer and the registry share. None of it is part of the
 * exported interface.
 */
#ifndef QMC_INTERNAL_H
#define QMC_INTERNAL_H

#include <cctype>
#include <cerrno>
#include <cstdint>

#include "qmcRuntime.h"

#include "qlGuard.h"

namespace qmc {

/* A bundle's configuration file, relative to the bundle directory. */
inline constexpr char kBundleConfigName[] = "config.json";
/* The host name the runtime gives a container: in a generated configuration and an inspect object. */
inline constexpr char kTargetHostName[] = "Quilmar";

/* One unsigned number at the start of `s` (decimal, hex after 0x, octal after a leading 0), read up
 * to the first character that does not fit; 0 when there is none. Saturates at 32 bits. */
inline uint32_t leadingNumber(const char *s)
{
    unsigned base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit(static_cast<unsigned char>(s[2]))) {
        base = 16;
        s += 2;
    } else if (s[0] == '0') {
        base = 8;
    }
    uint64_t v = 0;
    for (; *s; s++) {
        unsigned c = static_cast<unsigned char>(*s);
        unsigned d = isdigit(c) ? c - '0' : isxdigit(c) ? (tolower(c) - 'a' + 10) : 99;
        if (d >= base)
            break;
        v = v * base + d;
        if (v > UINT32_MAX)
            v = UINT32_MAX;
    }
    return static_cast<uint32_t>(v);
}

} // namespace qmc

#endif /* QMC_INTERNAL_H */
