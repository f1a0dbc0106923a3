/* qlGuard.h - owners and the failure return shared by the Quilmar layer and both container libraries:
 * a descriptor that keeps errno when it closes, an errno keeper, a temporary directory tree removed
 * with its owner, owners of JSON trees and other C resources, and the STATUS failure return.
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

/* Owns one descriptor; closing keeps errno. */
class QlFd {
public:
    explicit QlFd(int fd = -1) : fd_(fd) {}
    QlFd(const QlFd &) = delete;
    QlFd &operator=(const QlFd &) = delete;
    QlFd(QlFd &&o) noexcept : fd_(o.release()) {}
    QlFd &operator=(QlFd &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~QlFd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            QlErrnoKeep keep;
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

/* Owns one object that free_ releases (a JSON tree, a buffer, a stream); a null pointer is never
 * passed to free_. */
template <typename T, auto free_>
class QlOwner {
public:
    explicit QlOwner(T *p = nullptr) : p_(p) {}
    QlOwner(const QlOwner &) = delete;
    QlOwner &operator=(const QlOwner &) = delete;
    QlOwner(QlOwner &&o) noexcept : p_(o.release()) {}
    QlOwner &operator=(QlOwner &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~QlOwner() { reset(); }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(decltype(nullptr)) const { return p_ == nullptr; }
    T *release()
    {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(T *p = nullptr)
    {
        if (p_ != nullptr)
            free_(p_);
        p_ = p;
    }

private:
    T *p_;
};

/* A cJSON tree, deleted with its owner. */
using QlCJson = QlOwner<cJSON, cJSON_Delete>;

/* Memory from malloc, freed with its owner. */
template <typename T>
using QlMalloced = QlOwner<T, free>;

/* A temporary directory tree: removed with everything in it (links removed, never followed) when its
 * owner goes, unless released first. The owner keeps the path's text, not a copy: the text must
 * outlive it. Removal keeps errno. */
class QlTree {
public:
    explicit QlTree(const char *path = nullptr) : path_(path) {}
    QlTree(const QlTree &) = delete;
    QlTree &operator=(const QlTree &) = delete;
    ~QlTree() { reset(); }
    const char *path() const { return path_; }
    /* The tree stays where it is: it is no longer this owner's to remove. */
    void release() { path_ = nullptr; }
    /* Removes the tree owned so far and takes path's. */
    void reset(const char *path = nullptr)
    {
        if (path_ != nullptr) {
            QlErrnoKeep keep;
            (void)xdeleteSilent(path_);
        }
        path_ = path;
    }

private:
    const char *path_;
};

#ifdef QMC_KERNEL_BUILD
} // namespace
#endif

#endif /* QL_GUARD_H */
