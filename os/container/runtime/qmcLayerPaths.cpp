/* qmcLayerPaths.cpp - paths and directory descriptors the layer modules share. */
#include "qmcLayerPaths.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace qmc {

std::string joinRel(const std::string &dir, const std::string &name)
{
    return dir.empty() ? name : dir + "/" + name;
}

std::string parentOf(const std::string &rel)
{
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

std::string baseOf(const std::string &rel)
{
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

size_t depthOf(const std::string &rel)
{
    return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/'));
}

int openDirAt(int dirFd, const char *name)
{
    return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/* Opens the directory `rel` below `rootFd` one component at a time, never following a link. */
QlFd openRel(int rootFd, const std::string &rel)
{
    QlFd cur(::dup(rootFd));
    size_t pos = 0;
    while (cur.get() >= 0 && pos < rel.size()) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string::npos)
            slash = rel.size();
        cur.reset(openDirAt(cur.get(), rel.substr(pos, slash - pos).c_str()));
        pos = slash + 1;
    }
    return cur;
}

bool listDir(int dirFd, std::vector<std::string> *names)
{
    names->clear();
    QlFd fd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    QlOwner<DIR, closedir> d(fdopendir(fd.get())); /* closed also when a name cannot be kept */
    if (!d)
        return false;
    fd.release();
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d.get());
        if (e == nullptr)
            break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names->emplace_back(e->d_name);
    }
    int err = errno;
    d.reset();
    if (err != 0) {
        errno = err;
        return false;
    }
    std::sort(names->begin(), names->end());
    return true;
}

/* A fresh work directory beside `path` (same parent), named after it so leftovers are telling. */
bool makeTempBeside(const char *path, std::string &tmp)
{
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    std::string parent = slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    tmp = parent + (parent.back() == '/' ? "" : "/") + "." + base + ".XXXXXX";
    return mkdtemp(tmp.data()) != nullptr;
}

DirAttr attrOf(const struct stat &st)
{
    return {static_cast<mode_t>(st.st_mode & 07777), st.st_mtim};
}

bool setAttr(int fd, const DirAttr &a)
{
    struct timespec ts[2] = {{0, UTIME_OMIT}, a.mtime};
    return fchmod(fd, a.mode) == 0 && futimens(fd, ts) == 0;
}

/* Gives every recorded directory below `rootFd` its mode and time, deepest first, so a directory
 * that loses its search bit no longer needs to be passed through. */
bool applyDirAttrs(int rootFd, const std::map<std::string, DirAttr> &attrs)
{
    std::vector<const std::pair<const std::string, DirAttr> *> order;
    for (const auto &entry : attrs)
        order.push_back(&entry);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto *a, const auto *b) { return depthOf(a->first) > depthOf(b->first); });
    bool ok = true;
    for (const auto *entry : order) {
        QlFd dir(openRel(rootFd, entry->first));
        if (dir.get() < 0 || !setAttr(dir.get(), entry->second))
            ok = false;
    }
    return ok;
}

} // namespace qmc
