/* qmcStoreEntry.cpp - locks, ownership and leftovers of the container store's shared entries. */
#include "qmcStoreEntry.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include "qmcInternal.h"
#include "qmcTreeRemove.h"

namespace qmc
{
namespace
{

constexpr mode_t kLockFileMode = 0600;
constexpr mode_t kMarkFileMode = 0600;
constexpr const char *kLockSuffix = ".lock";

/* The directory that holds path and the last component of path. */
void splitPath(const std::string &path, std::string *dir, std::string *name)
{
    size_t slash = path.rfind('/');
    *dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

/* True for what calls making the entry `base` leave beside it: names that begin with "." + base + "."
 * (its work directories, and those of its companions) or with ".." + base + "." (work directories
 * made beside a work directory), except the entry's lock file. */
bool isLeftoverName(const char *name, const std::string &base)
{
    std::string lead = "." + base + ".";
    if (strncmp(name, lead.c_str(), lead.size()) == 0)
        return strcmp(name + lead.size(), kLockSuffix + 1) != 0;
    return name[0] == '.' && strncmp(name + 1, lead.c_str(), lead.size()) == 0;
}

} // namespace

/* The lock files this process has open. A lock belongs to the open file, which a forked child shares
 * through its copy of the descriptor: a child that runs no program would hold the lock, and every
 * later unpack of the entry would wait for it, long after the unpack that took it returned. So the
 * child's copies are pointed at /dev/null (the numbers stay valid for whatever closes them there). */
struct HeldLocks {
    static inline std::mutex lock;
    static inline StoreLock *head = nullptr;

    static void prepareFork()
    {
        lock.lock();
    }
    static void parentAfterFork()
    {
        lock.unlock();
    }
    static void childAfterFork()
    {
        for (StoreLock *l = head; l; l = l->next_) {
            int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (nul < 0 || dup3(nul, l->fd_.get(), O_CLOEXEC) < 0)
                (void)::close(l->fd_.get()); /* the lock matters more than the number */
            if (nul >= 0)
                (void)::close(nul);
        }
        lock.unlock();
    }
    static void registerForkHandlers()
    {
        static std::once_flag once;
        std::call_once(once, [] { (void)pthread_atfork(prepareFork, parentAfterFork, childAfterFork); });
    }
    /* Opens l's lock file and puts it on the list, with no fork in between. */
    static bool open(StoreLock *l, const std::string &path)
    {
        std::lock_guard<std::mutex> g(lock);
        l->fd_.reset(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode));
        if (!l->fd_.valid())
            return false;
        l->next_ = head;
        if (head)
            head->prev_ = l;
        head = l;
        return true;
    }
    /* Takes l off the list and closes its lock file, with no fork in between. */
    static void close(StoreLock *l)
    {
        std::lock_guard<std::mutex> g(lock);
        if (!l->fd_.valid())
            return;
        (l->prev_ ? l->prev_->next_ : head) = l->next_;
        if (l->next_)
            l->next_->prev_ = l->prev_;
        l->prev_ = l->next_ = nullptr;
        l->fd_.reset();
    }
};

StoreLock::~StoreLock()
{
    release();
}

void StoreLock::release()
{
    QlErrnoKeep keep;
    HeldLocks::close(this);
}

STATUS StoreLock::acquire(const std::string &entryPath)
{
    std::string dir, name;
    splitPath(entryPath, &dir, &name);
    std::string lockPath = dir + "/." + name + kLockSuffix;
    release();
    HeldLocks::registerForkHandlers();
    if (!HeldLocks::open(this, lockPath))
        return ERROR;
    int rc;
    do {
        rc = flock(fd_.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return OK;
    release();
    return ERROR;
}

bool storeOwned(const struct stat &st)
{
    return (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

EntryCheck checkOwnedDir(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? EntryCheck::Stale : EntryCheck::Unknown;
    return S_ISDIR(st.st_mode) && storeOwned(st) ? EntryCheck::Usable : EntryCheck::Stale;
}

EntryCheck readMark(const std::string &path, size_t max, std::string *content)
{
    /* Non-blocking: a FIFO of that name must not hold the unpack. */
    QlFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f.valid())
        return errno == ENOENT || errno == ELOOP ? EntryCheck::Stale : EntryCheck::Unknown;
    struct stat st;
    if (fstat(f.get(), &st) != 0)
        return EntryCheck::Unknown;
    if (!S_ISREG(st.st_mode) || !storeOwned(st) || st.st_size <= 0 || static_cast<size_t>(st.st_size) > max)
        return EntryCheck::Stale;
    content->assign(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = ::read(f.get(), content->data(), content->size());
    if (n < 0)
        return EntryCheck::Unknown;
    return static_cast<size_t>(n) == content->size() ? EntryCheck::Usable : EntryCheck::Stale;
}

EntryCheck checkMark(const std::string &path, const std::string &content)
{
    std::string have;
    EntryCheck check = readMark(path, content.size(), &have);
    if (check != EntryCheck::Usable)
        return check;
    return have == content ? EntryCheck::Usable : EntryCheck::Stale;
}

void removeWorkLeftovers(const std::string &entryPath)
{
    QlErrnoKeep keep;
    std::string dir, name;
    splitPath(entryPath, &dir, &name);
    QlOwner<DIR, closedir> d(opendir(dir.c_str()));
    if (!d)
        return;
    std::vector<std::string> found;
    while (struct dirent *e = readdir(d.get())) {
        if (isLeftoverName(e->d_name, name))
            found.emplace_back(e->d_name);
    }
    d.reset();
    for (const std::string &leftover : found)
        (void)removeEntry(dir + "/" + leftover);
}

bool writeStoreMark(const std::string &path, const std::string &content)
{
    std::string dir, name;
    splitPath(path, &dir, &name);
    std::string tmp = dir + "/." + name + ".new";
    (void)unlink(tmp.c_str());
    QlFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMarkFileMode));
    bool ok = f.valid() &&
              ::write(f.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
              ::close(f.release()) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        QlErrnoKeep keep;
        (void)unlink(tmp.c_str());
    }
    return ok;
}

bool removeEntry(const std::string &path)
{
    return removeTree(path.c_str());
}

} // namespace qmc
