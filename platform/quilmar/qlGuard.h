/* qlGuard.h - owners and the failure return shared by the Quilmar layer and both container libraries:
 * a descriptor that keeps errno when it closes, a whole write to one, an errno keeper, a temporary
 * directory tree removed with its owner, owners of JSON trees and other C resources, and the STATUS
 * failure return.
 *
 * Plain classes with destructors only (no exceptions, no RTTI, nothing from the C++ runtime library),
 * so that the manager's kernel object can use them as well. C++ only, and part of no public header.
 */
#ifndef QL_GUARD_H
#define QL_GUARD_H

#include "quilmar.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

/* Every global symbol of the manager's kernel object is part of its interface, and an unoptimised
 * build leaves out-of-line copies of these inline members: there each module keeps its own, local. */
#ifdef QMC_KERNEL_BUILD
namespace {
#endif

/* Sets the task error number and returns ERROR. */
inline STATUS qlFail(int err)
{
    errnoSet(err);
    return ERROR;
}

/* Saves errno and puts it back when it goes out of scope, so that clean-up between a failure and its
 * return cannot overwrite the failure's reason. */
class QlErrnoKeep {
public:
    QlErrnoKeep() : err_(errno) {}
    ~QlErrnoKeep() { errno = err_; }
    QlErrnoKeep(const QlErrnoKeep &) = delete;
    QlErrnoKeep &operator=(const QlErrnoKeep &) = delete;
    int saved() const { return err_; }

private:
    int err_;
};

/* Owns one handle: drop_ gives it back when the owner goes or takes another, unless it was released
 * first; none is the value that owns nothing and is never dropped. Moves hand the handle over. */
template <typename H, H none, auto drop_>
class QlHandle {
public:
    explicit QlHandle(H h = none) : h_(h) {}
    QlHandle(const QlHandle &) = delete;
    QlHandle &operator=(const QlHandle &) = delete;
    QlHandle(QlHandle &&o) noexcept : h_(o.release()) {}
    QlHandle &operator=(QlHandle &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~QlHandle() { reset(); }
    H get() const { return h_; }
    H release()
    {
        H h = h_;
        h_ = none;
        return h;
    }
    void reset(H h = none)
    {
        if (h_ != none)
            drop_(h_);
        h_ = h;
    }

private:
    H h_;
};

/* Closes fd (when it is one) without touching errno. */
inline void qlCloseKeep(int fd)
{
    if (fd >= 0) {
        QlErrnoKeep keep;
        close(fd);
    }
}

/* Owns one descriptor; closing keeps errno. */
class QlFd : public QlHandle<int, -1, qlCloseKeep> {
public:
    using QlHandle::QlHandle;
    bool valid() const { return get() >= 0; }
};

/* Writes all len bytes of data to fd, again after interruptions and short writes. False when a
 * write fails (errno says why) or writes nothing. */
inline bool qlWriteAll(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

/* Owns one object that free_ releases (a JSON tree, a buffer, a stream). */
template <typename T, auto free_>
class QlOwner : public QlHandle<T *, nullptr, free_> {
public:
    using QlHandle<T *, nullptr, free_>::QlHandle;
    T *operator->() const { return this->get(); }
    explicit operator bool() const { return this->get() != nullptr; }
    bool operator==(decltype(nullptr)) const { return this->get() == nullptr; }
};

/* A cJSON tree, deleted with its owner. */
using QlCJson = QlOwner<cJSON, cJSON_Delete>;

/* Memory from malloc, freed with its owner. */
template <typename T>
using QlMalloced = QlOwner<T, free>;

/* Removes the tree at path without touching errno. */
inline void qlTreeRemoveKeep(const char *path)
{
    QlErrnoKeep keep;
    (void)xdeleteSilent(path);
}

/* A temporary directory tree: removed with everything in it (links removed, never followed) when its
 * owner goes or takes another, unless released first. The owner keeps the path's text, not a copy:
 * the text must outlive it. Removal keeps errno. */
using QlTree = QlHandle<const char *, nullptr, qlTreeRemoveKeep>;

#ifdef QMC_KERNEL_BUILD
} // namespace
#endif

#endif /* QL_GUARD_H */
