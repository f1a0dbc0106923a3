/* qmcInternal.h - small C++ pieces the runtime's modules share inside the library: a descriptor
 * guard, an owner for cJSON trees and the failure return that leaves its reason in errno. None of
 * it is part of the exported interface.
 */
#ifndef QMC_INTERNAL_H
#define QMC_INTERNAL_H

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <unistd.h>

#include <cjson/cJSON.h>

#include "qmcRuntime.h"

#include "quilmar.h"
namespace qmc {

/* Owns one descriptor; closing keeps errno, so a failure's reason survives the clean-up. */
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept
    {
        reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release()
    {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            int err = errno;
            ::close(fd_);
            errno = err;
        }
        fd_ = fd;
    }

private:
    int fd_;
};

struct CJsonDeleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using CJsonPtr = std::unique_ptr<cJSON, CJsonDeleter>;

/* Sets the task error number and returns ERROR. */
inline STATUS fail(int err)
{
    errnoSet(err);
    return ERROR;
}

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
