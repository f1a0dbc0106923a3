/* qmcInternal.h - small C++ pieces the runtime's modules share inside the library: a descriptor
 * guard, an owner for cJSON trees and the failure return that leaves its reason in errno. None of
 * it is part of the exported interface.
 */
#ifndef QMC_INTERNAL_H
#define QMC_INTERNAL_H

#include <cerrno>
#include <memory>

#include <unistd.h>

#include <cjson/cJSON.h>

#include "qmcRuntime.h"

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

} // namespace qmc

#endif /* QMC_INTERNAL_H */
