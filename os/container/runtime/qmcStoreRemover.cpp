/* qmcStoreRemover.cpp - removing store directories without holding up the daemon: a tree handed to
 * the remover is moved aside at once and removed on the remover's thread, one after another. */
#include "qmcStoreRemover.h"

#include "qmcBoundary.h"
#include "qmcInternal.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

/* The names entries are moved aside to: a container id never holds a backslash. */
constexpr char kRemovedPrefix[] = "\\removed-";
constexpr int kAsideAttempts = 64;

struct Pending {
    QlFd dir;
    std::string name;
};

/* The remover's state, shared by the threads that hand trees over and the remover's thread. It lives
 * as long as the process (never destroyed, so that a process ending while a remover runs does not end
 * in the destructor of a thread that still runs). */
struct Remover {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Pending> pending;
    bool running = false;
    bool stop = false;
    qmc::StoreLeftReport report = nullptr;
    std::thread thread;
};

Remover &remover()
{
    static Remover *r = new Remover;
    return *r;
}

/* Removes what is handed over until asked to stop with nothing left. */
void removerMain()
{
    Remover &r = remover();
    std::unique_lock<std::mutex> g(r.lock);
    for (;;) {
        r.wake.wait(g, [&r] { return r.stop || !r.pending.empty(); });
        if (r.pending.empty())
            return;
        Pending p = std::move(r.pending.front());
        r.pending.pop_front();
        qmc::StoreLeftReport report = r.report;
        g.unlock();
        if (xdeleteAt(p.dir.get(), p.name.c_str()) != OK && errnoGet() != ENOENT && report != nullptr)
            report(p.name.c_str(), errnoGet());
        g.lock();
    }
}

/* Whether s holds a backslash and three octal digits at i. */
bool octalEscapeAt(const std::string &s, size_t i)
{
    if (s[i] != '\\' || i + 3 >= s.size())
        return false;
    for (size_t k = i + 1; k <= i + 3; k++) {
        if (s[k] < '0' || s[k] > '7')
            return false;
    }
    return true;
}

/* A mount point as /proc/self/mountinfo writes it, its octal escapes (\040 for a space, \134 for a
 * backslash) undone. */
std::string unescaped(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (octalEscapeAt(s, i)) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

/* Whether anything is mounted at or below the directory name of dirFd, as this process's mount
 * namespace shows it. */
bool mountedIn(int dirFd, const char *name)
{
    QlFd dir(openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
        return false;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir.get());
    ssize_t n = readlink(link, path, sizeof path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path)
        return false;
    std::string top(path, static_cast<size_t>(n));
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, at;
        fields >> id >> parent >> device >> root >> at; /* the fifth field is the mount point */
        at = unescaped(at);
        if (at.compare(0, top.size(), top) == 0 && (at.size() == top.size() || at[top.size()] == '/'))
            return true;
    }
    return false;
}

/* Renames the entry name of dirFd to a name of its own beside it; 0 with *aside set, or the error. */
int moveAside(int dirFd, const char *name, std::string *aside)
{
    static unsigned long serial = 0; /* under the remover's lock */
    for (int attempt = 0; attempt < kAsideAttempts; attempt++) {
        *aside = kRemovedPrefix + std::to_string(getpid()) + "-" + std::to_string(++serial);
        if (renameat2(dirFd, name, dirFd, aside->c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

/* Moves the entry aside and hands it to the running remover. False, with nothing moved, when no
 * remover runs or takes more work, or the entry cannot be moved (it is then removed at once). */
bool handOver(int dirFd, const char *name)
{
    Remover &r = remover();
    std::lock_guard<std::mutex> g(r.lock);
    if (!r.running || r.stop)
        return false;
    QlFd dir(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!dir.valid())
        return false;
    r.pending.push_back({std::move(dir), std::string()}); /* made before the move, which it records */
    Pending &p = r.pending.back();
    int err = 0;
    if (qmc::storeRemovedName(name))
        p.name = name;
    else
        err = moveAside(dirFd, name, &p.name);
    if (err != 0) {
        r.pending.pop_back();
        return false;
    }
    r.wake.notify_one();
    return true;
}

} // namespace

namespace qmc {

StoreRemover::StoreRemover(StoreLeftReport report) noexcept
{
    Remover &r = remover();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.running)
        return;
    r.stop = false;
    r.report = report;
    try {
        r.thread = std::thread(removerMain);
    } catch (...) {
        return; /* without a thread every removal happens at once */
    }
    r.running = running_ = true;
}

StoreRemover::~StoreRemover()
{
    if (!running_)
        return;
    Remover &r = remover();
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.stop = true;
    }
    r.wake.notify_all();
    r.thread.join();
    std::lock_guard<std::mutex> g(r.lock);
    r.running = false;
    r.report = nullptr;
}

STATUS storeRemove(int dirFd, const char *name, bool later)
try {
    if (mountedIn(dirFd, name))
        return qlFail(EBUSY);
    if (later && handOver(dirFd, name))
        return OK;
    if (xdeleteAt(dirFd, name) != OK && errnoGet() != ENOENT)
        return ERROR;
    return OK;
} catch (...) {
    return failFromException(ERROR);
}

bool storeRemovedName(const char *name)
{
    return strncmp(name, kRemovedPrefix, sizeof kRemovedPrefix - 1) == 0;
}

} // namespace qmc
