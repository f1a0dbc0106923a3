/* qmcImageLayer.cpp - verified layer extraction and the OCI layer rules.
 *
 * The extractor hands over every byte of the layer's uncompressed stream, which is hashed against the
 * diff id on a second thread while the extractor writes into a work directory made beside the
 * destination (same file system, so moving is a rename). It makes missing parents, reports each
 * directory member's mode and time instead of setting them, and reports whiteouts instead of making
 * them, so a work directory holds only the layer's own files and directories.
 *
 * One tree: every verified layer's whiteouts delete from the tree, then its entries move over;
 * directory modes and times are collected and set after the last layer, so a read-only directory
 * never stops a later layer or a clean-up. A store layer keeps its whiteouts apart, in a "whiteouts"
 * directory stacked right below it, so they hide only lower layers and never show. The image's top
 * directory then gives every directory of the merged tree the mode and time the layer rules give.
 * The tree side works through directory descriptors with O_NOFOLLOW, so a tree that already holds
 * links cannot redirect a delete or a rename outside itself.
 */
#include "qmcImageLayer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "qmcBoundary.h"
#include "qmcDigest.h"
#include "qmcInternal.h"
#include "qmcTarLib.h"
#include "qmcWorkers.h"

namespace {

constexpr const char *kMetaSuffix = ".meta";
constexpr const char *kMetaWhiteouts = "whiteouts";
constexpr const char *kMetaImplied = "implied";
constexpr const char *kMetaRootOpaque = "root-opaque";
constexpr mode_t kWorkDirMode = 0700; /* while a tree is built: the owner may always write */
constexpr mode_t kMetaFileMode = 0600;
/* Layers extracted at the same time: each also hashes on a thread of its own. */
constexpr size_t kMaxLayerThreads = 4;


/* A directory's final mode and modification time. */
struct DirAttr {
    mode_t mode;
    struct timespec mtime;
};

/* What one verified layer brings: its files and directories in a work directory, the modes and
 * times of the directories its members describe, and what its whiteouts hide below it. */
struct LayerWork {
    std::map<std::string, DirAttr> dirs;
    std::set<std::string> hidden; /* paths deleted below */
    std::set<std::string> opaque; /* directories whose lower contents are hidden ("" the root) */
};

/* --- paths and descriptors ----------------------------------------------------------------------- */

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

std::vector<std::string> listDir(int dirFd)
{
    std::vector<std::string> names;
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QlOwner<DIR, closedir> d(fd >= 0 ? fdopendir(fd) : nullptr); /* closed also when a name cannot be kept */
    if (!d) {
        if (fd >= 0)
            ::close(fd);
        return names;
    }
    while (struct dirent *e = readdir(d.get())) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    d.reset();
    std::sort(names.begin(), names.end());
    return names;
}

/* Removes `name` in `dirFd` and, for a directory, everything below it; links are removed, never
 * followed. Directories of the tree may lack the owner's write or search bit (a finished tree, or a
 * flattened root built before), so the owner's bits are restored on the way down. A missing entry is
 * no error. Entries are removed as the directory is read, without a list of them: the removal of
 * what a failed unpack made must also work when memory has run out. */
bool removeAt(int dirFd, const char *name) noexcept
{
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
    if ((st.st_mode & 0700) != 0700 && fchmodat(dirFd, name, (st.st_mode & 07777) | 0700, 0) != 0)
        return false;
    int fd = openDirAt(dirFd, name);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && !removeAt(dirfd(d), e->d_name)) {
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok && unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

/* Removes a tree without touching errno; the owner bits are restored on the way down. */
void removeTreeKeep(const char *path) noexcept
{
    QlErrnoKeep keep;
    (void)removeAt(AT_FDCWD, path);
}

/* A work tree of this module, removed with its owner unless released first. */
using WorkTree = QlHandle<const char *, nullptr, removeTreeKeep>;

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

/* --- verified extraction ------------------------------------------------------------------------- */

bool diffIdAlg(const char *hex, qmc::DigestAlg *alg)
{
    size_t len = strnlen(hex, 129);
    if (len == 64)
        *alg = qmc::DigestAlg::Sha256;
    else if (len == 128)
        *alg = qmc::DigestAlg::Sha512;
    else
        return false;
    return true;
}

void hashStream(void *ctx, const void *data, size_t len)
{
    static_cast<qmc::BackgroundDigest *>(ctx)->feed(data, len);
}

void noteDirectory(void *ctx, const char *rel, unsigned mode, int64_t mtime)
{
    static_cast<LayerWork *>(ctx)->dirs[rel] = {static_cast<mode_t>(mode), {static_cast<time_t>(mtime), 0}};
}

/* ".wh..wh..opq" hides what lower layers hold in its directory, ".wh.<name>" that one name. */
void noteWhiteout(void *ctx, const char *rel)
{
    auto *work = static_cast<LayerWork *>(ctx);
    std::string path(rel), dir = parentOf(path), base = baseOf(path);
    if (base == QMC_OPAQUE_MARKER) {
        work->opaque.insert(dir);
        return;
    }
    std::string hidden = base.substr(strlen(QMC_WHITEOUT_PREFIX));
    if (!hidden.empty() && hidden != "." && hidden != "..")
        work->hidden.insert(joinRel(dir, hidden));
}

/* Extracts the layer into `dir` while hashing the uncompressed stream the extractor reads; OK only
 * when the extraction succeeded and the stream matches the diff id. */
STATUS extractVerified(const qmc::LayerSource &layer, const char *dir, LayerWork *work)
{
    qmc::DigestAlg alg;
    if (!diffIdAlg(layer.diffIdHex, &alg))
        return qlFail(EINVAL);
    qmc::BackgroundDigest digest(alg);
    /* The stream is checked against the diff id, so a layer may stop right after its last member's
     * data, as some writers leave it. */
    QMC_TAR_OPTIONS opts = {QMC_TAR_WHITEOUT_REPORT, hashStream, &digest, 1, noteDirectory, noteWhiteout, 1, work};
    STATUS extracted = qmcTarExtractWith(layer.path, dir, QMC_LAYER_BFACTOR, &opts);
    int err = errnoGet();
    uint8_t sum[64];
    bool hashed = digest.finish(sum);
    if (extracted != OK)
        return qlFail(err ? err : EIO);
    if (!hashed || !qmc::sumMatchesHex(sum, qmc::digestSize(alg), layer.diffIdHex))
        return qlFail(QMC_ERR_MANIFEST_INVALID);
    return OK;
}

/* A verified layer in its work directory, removed again with this object. */
class WorkLayer {
public:
    STATUS extract(const qmc::LayerSource &layer, const char *beside)
    {
        if (!makeTempBeside(beside, dir_))
            return ERROR;
        tree_.reset(dir_.c_str());
        return extractVerified(layer, dir_.c_str(), &work_);
    }
    /* Extracts straight into an empty tree: its caller empties the tree again if this fails. */
    STATUS extractInPlace(const qmc::LayerSource &layer, const char *treeDir)
    {
        dir_ = treeDir;
        inPlace_ = true;
        return extractVerified(layer, treeDir, &work_);
    }
    bool inPlace() const { return inPlace_; }
    const std::string &dir() const { return dir_; }
    const LayerWork &work() const { return work_; }
    /* The work directory is renamed into place: it is no longer this object's to remove. */
    void release() { tree_.release(); }

private:
    std::string dir_;
    WorkTree tree_; /* after dir_, so that it goes first */
    LayerWork work_;
    bool inPlace_ = false;
};

/* --- one tree ------------------------------------------------------------------------------------ */

/* A path that leads to no directory of the tree (missing, or a file or link on the way: O_NOFOLLOW
 * with O_DIRECTORY gives ENOTDIR for a link) holds nothing a whiteout could hide. */
bool missingDir(int err)
{
    return err == ENOENT || err == ENOTDIR;
}

/* Applies layers onto one tree. Directory modes and times are only collected while layers are
 * applied and set by finish(): until then every directory the build touches stays writable by its
 * owner. A directory the tree held before keeps its mode and time unless a layer describes it. */
class TreeBuilder {
public:
    bool open(const char *treeDir)
    {
        root_.reset(::open(treeDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return root_.get() >= 0 && fstat(root_.get(), &rootSt_) == 0;
    }

    /* Whether the tree holds nothing yet, so that the first layer may be extracted straight into it. */
    bool empty() const
    {
        return listDir(root_.get()).empty();
    }

    /* Empties a tree that was empty before a layer extracted into it failed. */
    bool clear()
    {
        attrs_.clear();
        for (const std::string &name : listDir(root_.get())) {
            if (!removeAt(root_.get(), name.c_str()))
                return false;
        }
        return true;
    }

    bool apply(const WorkLayer &layer)
    {
        const LayerWork &w = layer.work();
        if (layer.inPlace()) {
            /* Made in the empty tree: nothing below to hide, only the directories' modes and times. */
            attrs_.insert(w.dirs.begin(), w.dirs.end());
            return true;
        }
        for (const std::string &dir : w.opaque) {
            if (!clearDir(dir))
                return false;
        }
        for (const std::string &path : w.hidden) {
            if (!removeRel(path))
                return false;
        }
        QlFd src(::open(layer.dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return src.get() >= 0 && mergeDir(src.get(), root_.get(), "", w);
    }

    /* Sets the collected directory modes and times; the tree's own directory gets back its own. */
    bool finish()
    {
        bool ok = applyDirAttrs(root_.get(), attrs_);
        return setAttr(root_.get(), attrOf(rootSt_)) && ok;
    }

private:
    /* Remembers a directory's mode and time before the build changes its entries. */
    void keep(int fd, const std::string &rel)
    {
        struct stat st;
        if (!rel.empty() && !attrs_.count(rel) && fstat(fd, &st) == 0)
            attrs_[rel] = attrOf(st);
    }

    void forget(const std::string &rel)
    {
        attrs_.erase(rel);
        std::string below = rel + "/";
        for (auto it = attrs_.lower_bound(below); it != attrs_.end() && it->first.compare(0, below.size(), below) == 0;)
            it = attrs_.erase(it);
    }

    /* Opens a tree directory for changes: its attributes are kept, its owner may write. */
    QlFd openForChange(const std::string &rel)
    {
        QlFd dir(openRel(root_.get(), rel));
        struct stat st;
        if (dir.get() < 0 || fstat(dir.get(), &st) != 0)
            return QlFd();
        keep(dir.get(), rel);
        if ((st.st_mode & kWorkDirMode) != kWorkDirMode && fchmod(dir.get(), (st.st_mode & 07777) | kWorkDirMode) != 0)
            return QlFd();
        return dir;
    }

    /* An opaque marker: the directory's lower contents go. A directory missing below hides nothing. */
    bool clearDir(const std::string &rel)
    {
        QlFd dir = openForChange(rel);
        if (dir.get() < 0)
            return missingDir(errno);
        for (const std::string &name : listDir(dir.get())) {
            if (!removeAt(dir.get(), name.c_str()))
                return false;
            forget(joinRel(rel, name));
        }
        return true;
    }

    bool removeRel(const std::string &rel)
    {
        QlFd parent = openForChange(parentOf(rel));
        if (parent.get() < 0)
            return missingDir(errno);
        forget(rel);
        return removeAt(parent.get(), baseOf(rel).c_str());
    }

    /* A directory of the layer merged into the tree's directory of that name, made when missing. */
    bool mergeSubdir(int srcFd, int dstFd, const std::string &name, const std::string &rel, const LayerWork &w)
    {
        const char *n = name.c_str();
        struct stat s, d;
        if (fstatat(srcFd, n, &s, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        bool exists = fstatat(dstFd, n, &d, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && !S_ISDIR(d.st_mode)) {
            if (!removeAt(dstFd, n))
                return false;
            exists = false;
        }
        if (!exists && mkdirat(dstFd, n, kWorkDirMode) != 0)
            return false;
        auto described = w.dirs.find(rel);
        if (described != w.dirs.end())
            attrs_[rel] = described->second;
        else if (!exists)
            attrs_[rel] = {QMC_IMPLIED_DIR_MODE, s.st_mtim}; /* a parent no member described */
        QlFd sub(openDirAt(srcFd, n));
        QlFd dsub = openForChange(rel);
        return sub.get() >= 0 && dsub.get() >= 0 && mergeDir(sub.get(), dsub.get(), rel, w);
    }

    /* Moves every entry of the layer directory `srcFd` over the tree directory `dstFd`; a
     * non-directory replaces whatever the tree holds under its name, directories are merged. */
    bool mergeDir(int srcFd, int dstFd, const std::string &rel, const LayerWork &w)
    {
        for (const std::string &name : listDir(srcFd)) {
            std::string childRel = joinRel(rel, name);
            const char *n = name.c_str();
            struct stat s, d;
            if (fstatat(srcFd, n, &s, AT_SYMLINK_NOFOLLOW) != 0)
                return false;
            if (S_ISDIR(s.st_mode)) {
                if (!mergeSubdir(srcFd, dstFd, name, childRel, w))
                    return false;
                continue;
            }
            if (fstatat(dstFd, n, &d, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(d.st_mode)) {
                forget(childRel);
                if (!removeAt(dstFd, n))
                    return false;
            }
            if (renameat(srcFd, n, dstFd, n) != 0)
                return false;
        }
        return true;
    }

    QlFd root_;
    struct stat rootSt_ {};
    std::map<std::string, DirAttr> attrs_;
};

/* --- layers extracted ahead ------------------------------------------------------------------------ */

/* Threads for n layers: each layer also hashes on a thread of its own, so half the cores at most. */
size_t layerThreads(size_t n)
{
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min<size_t>({n, kMaxLayerThreads, std::max(1u, cores / 2)});
}

/* Layers extracted (and their streams hashed) at the same time on a few threads, earliest first, while
 * the caller applies them one by one in order: the next layers inflate, hash and write while the
 * current one is moved into the tree. Only a layer whose extraction and check both succeeded is ever
 * handed out; the work directories of layers not applied go with this object. */
class LayerPrefetch {
public:
    /* With `firstInTree` the first layer is extracted straight into the (empty) tree. */
    LayerPrefetch(const std::vector<qmc::LayerSource> &layers, const char *treeDir, bool firstInTree)
        : layers_(layers), treeDir_(treeDir), firstInTree_(firstInTree), slots_(layers.size())
    {
        qmc::startThreads(threads_, layerThreads(layers.size()), [this] {
            while (step()) {
            }
        });
    }

    ~LayerPrefetch()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
        }
        for (std::thread &t : threads_)
            t.join();
    }

    LayerPrefetch(const LayerPrefetch &) = delete;
    LayerPrefetch &operator=(const LayerPrefetch &) = delete;

    /* Waits for layer i; OK with the verified layer, or ERROR with its error number. */
    STATUS wait(size_t i, const WorkLayer **layer)
    {
        while (threads_.empty() && step()) {
            /* no thread could be started: the caller extracts, one layer at a time */
        }
        std::unique_lock<std::mutex> g(lock_);
        done_.wait(g, [&] { return slots_[i].done; });
        *layer = &slots_[i].layer;
        return slots_[i].err == 0 ? OK : qlFail(slots_[i].err);
    }

    /* No layer is started any more (one failed); those under way finish and are dropped. */
    void stop()
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }

private:
    struct Slot {
        WorkLayer layer;
        bool done = false;
        int err = 0;
    };

    /* Extracts the next layer; false when there is none to start. */
    bool step()
    {
        size_t i;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stop_ || next_ == slots_.size())
                return false;
            i = next_++;
        }
        Slot &slot = slots_[i];
        int err;
        try {
            errnoSet(0);
            STATUS rc = i == 0 && firstInTree_ ? slot.layer.extractInPlace(layers_[i], treeDir_)
                                               : slot.layer.extract(layers_[i], treeDir_);
            err = rc == OK ? 0 : (errnoGet() != 0 ? errnoGet() : EIO);
        } catch (...) {
            err = qmc::currentExceptionErrno(); /* out of memory: this layer fails, the caller goes on */
        }
        std::lock_guard<std::mutex> g(lock_);
        slot.err = err;
        slot.done = true;
        done_.notify_all();
        return true;
    }

    const std::vector<qmc::LayerSource> &layers_;
    const char *treeDir_;
    bool firstInTree_;
    std::vector<Slot> slots_;
    std::mutex lock_;
    std::condition_variable done_;
    size_t next_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_; /* joined by the destructor */
};

/* Runs job(i) for every i below n on up to layerThreads(n) threads, lowest first; once one fails, no
 * further one starts. Gives the error number of the lowest index that failed, 0 when every job
 * succeeded. */
int runLayerJobs(size_t n, const std::function<int(size_t)> &job)
{
    if (n == 0)
        return 0;
    std::mutex lock;
    size_t next = 0;
    bool failed = false;
    std::vector<int> errs(n, 0);
    auto work = [&] {
        for (;;) {
            size_t i;
            {
                std::lock_guard<std::mutex> g(lock);
                if (failed || next == n)
                    return;
                i = next++;
            }
            int err;
            try {
                err = job(i);
            } catch (...) {
                err = qmc::currentExceptionErrno();
            }
            std::lock_guard<std::mutex> g(lock);
            errs[i] = err;
            failed = failed || err != 0;
        }
    };
    qmc::runOnThreads(layerThreads(n) - 1, work); /* and this thread */
    for (int err : errs) {
        if (err != 0)
            return err;
    }
    return 0;
}

/* --- store layers -------------------------------------------------------------------------------- */

bool writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeMetaFile(int dirFd, const char *name, const std::string &bytes)
{
    QlFd f(::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMetaFileMode));
    return f.get() >= 0 && writeAll(f.get(), bytes) && ::close(f.release()) == 0;
}

/* Directories below `dirFd` that no member described, NUL-separated. */
void listImplied(int dirFd, const std::string &rel, const LayerWork &w, std::string *out)
{
    for (const std::string &name : listDir(dirFd)) {
        struct stat st;
        std::string childRel = joinRel(rel, name);
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (!w.dirs.count(childRel))
            out->append(childRel).push_back('\0');
        QlFd sub(openDirAt(dirFd, name.c_str()));
        if (sub.get() >= 0)
            listImplied(sub.get(), childRel, w, out);
    }
}

/* Makes the directory `rel` below `rootFd` with its missing parents; only used in directories this
 * code made itself. */
bool makeDirs(int rootFd, const std::string &rel)
{
    if (rel.empty())
        return true;
    struct stat st;
    if (fstatat(rootFd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        if (unlinkat(rootFd, rel.c_str(), 0) != 0)
            return false;
    }
    return makeDirs(rootFd, parentOf(rel)) &&
           (mkdirat(rootFd, rel.c_str(), QMC_IMPLIED_DIR_MODE) == 0 || errno == EEXIST);
}

/* An overlay whiteout (character device 0/0) at `rel`, replacing what a longer path put there. */
bool makeWhiteout(int rootFd, const std::string &rel)
{
    return makeDirs(rootFd, parentOf(rel)) && removeAt(rootFd, rel.c_str()) &&
           mknodat(rootFd, rel.c_str(), S_IFCHR, makedev(0, 0)) == 0;
}

/* The layer's whiteouts as an overlay directory: opaque directories first, then the deleted names,
 * longest first, so that a deleted directory replaces whatever was made below it. */
bool writeWhiteouts(int dirFd, const LayerWork &w)
{
    if (mkdirat(dirFd, kMetaWhiteouts, QMC_IMPLIED_DIR_MODE) != 0)
        return false;
    QlFd wh(openDirAt(dirFd, kMetaWhiteouts));
    if (wh.get() < 0)
        return false;
    for (const std::string &dir : w.opaque) {
        if (dir.empty())
            continue; /* a root marker drops the lower layers from the stack instead */
        if (!makeDirs(wh.get(), dir))
            return false;
        QlFd opaque(openRel(wh.get(), dir));
        if (opaque.get() < 0 || fsetxattr(opaque.get(), QMC_OVERLAY_OPAQUE_XATTR, "y", 1, 0) != 0)
            return false;
    }
    std::vector<std::string> hidden(w.hidden.begin(), w.hidden.end());
    std::stable_sort(hidden.begin(), hidden.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
    for (const std::string &path : hidden) {
        if (!makeWhiteout(wh.get(), path))
            return false;
    }
    return true;
}

/* Writes what a store layer keeps beside its directory into the fresh directory `metaDir`: its
 * whiteouts, the directories no member described and whether it hides every lower layer. 1 when
 * written, 0 when the layer needs none of it, -1 on a failure. */
int writeMeta(const std::string &metaDir, int contentFd, const LayerWork &w)
{
    std::string implied;
    listImplied(contentFd, "", w, &implied);
    bool rootOpaque = w.opaque.count("") != 0;
    bool whiteouts = !w.hidden.empty() || w.opaque.size() > (rootOpaque ? 1u : 0u);
    if (implied.empty() && !whiteouts && !rootOpaque)
        return 0;
    QlFd meta(::open(metaDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool ok = meta.get() >= 0 && (implied.empty() || writeMetaFile(meta.get(), kMetaImplied, implied)) &&
              (!rootOpaque || writeMetaFile(meta.get(), kMetaRootOpaque, "")) &&
              (!whiteouts || writeWhiteouts(meta.get(), w));
    return ok ? 1 : -1;
}

/* Moves a finished directory into place. When the place is taken, an existing `keepIf` tells that
 * another unpack finished the same layer first (ours is dropped); otherwise what is there is stale
 * and replaced. */
bool placeDir(const std::string &from, const std::string &to, const std::string &keepIf, bool *kept)
{
    *kept = false;
    if (rename(from.c_str(), to.c_str()) == 0)
        return true;
    if (errno != EEXIST && errno != ENOTEMPTY)
        return false;
    struct stat st;
    if (lstat(keepIf.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *kept = true;
        return true;
    }
    return removeAt(AT_FDCWD, to.c_str()) && rename(from.c_str(), to.c_str()) == 0;
}

/* --- overlay stack ------------------------------------------------------------------------------- */

/* One entry of the merged tree as the layer rules give it. */
struct ModelEntry {
    bool dir;
    DirAttr attr;
};

using Model = std::map<std::string, ModelEntry>;

/* What a store layer keeps beside its directory; a layer without it has no whiteouts and every
 * directory described by a member. */
struct StoreLayer {
    std::string dir;
    std::string whiteouts; /* empty when the layer has none */
    std::set<std::string> implied;
    bool rootOpaque = false;
};

bool readFileAt(const std::string &path, std::string *out)
{
    QlFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.get() < 0)
        return errno == ENOENT;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(f.get(), buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(n));
    return n == 0;
}

bool loadStoreLayer(const std::string &dir, StoreLayer *layer)
{
    layer->dir = dir;
    std::string meta = dir + kMetaSuffix, implied;
    struct stat st;
    if (lstat((meta + "/" + kMetaWhiteouts).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        layer->whiteouts = meta + "/" + kMetaWhiteouts;
    layer->rootOpaque = lstat((meta + "/" + kMetaRootOpaque).c_str(), &st) == 0;
    if (!readFileAt(meta + "/" + kMetaImplied, &implied))
        return false;
    for (size_t pos = 0; pos < implied.size();) {
        size_t end = implied.find('\0', pos);
        if (end == std::string::npos)
            end = implied.size();
        layer->implied.insert(implied.substr(pos, end - pos));
        pos = end + 1;
    }
    return true;
}

void eraseBelow(Model &model, const std::string &rel)
{
    std::string below = rel.empty() ? "" : rel + "/";
    for (auto it = model.lower_bound(below); it != model.end() && it->first.compare(0, below.size(), below) == 0;)
        it = model.erase(it);
}

void eraseTree(Model &model, const std::string &rel)
{
    model.erase(rel);
    eraseBelow(model, rel);
}

/* A layer's whiteouts applied to the model; the directories of its whiteout directory are noted,
 * since the overlay shows them where nothing else provides the name. */
void modelWhiteouts(int dirFd, const std::string &rel, Model &model, std::set<std::string> &whiteoutDirs)
{
    for (const std::string &name : listDir(dirFd)) {
        std::string childRel = joinRel(rel, name);
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISCHR(st.st_mode)) {
            eraseTree(model, childRel);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            continue;
        QlFd sub(openDirAt(dirFd, name.c_str()));
        if (sub.get() < 0)
            continue;
        whiteoutDirs.insert(childRel);
        char v;
        if (fgetxattr(sub.get(), QMC_OVERLAY_OPAQUE_XATTR, &v, 1) == 1 && v == 'y')
            eraseBelow(model, childRel);
        modelWhiteouts(sub.get(), childRel, model, whiteoutDirs);
    }
}

/* A layer's entries applied to the model: a described directory sets its mode and time, one no
 * member described only makes a directory that is missing, anything else replaces the name. */
void modelEntries(int dirFd, const std::string &rel, const StoreLayer &layer, Model &model)
{
    for (const std::string &name : listDir(dirFd)) {
        std::string childRel = joinRel(rel, name);
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        auto it = model.find(childRel);
        if (!S_ISDIR(st.st_mode)) {
            eraseTree(model, childRel);
            model[childRel] = {false, {}};
            continue;
        }
        if (it == model.end() || !it->second.dir || !layer.implied.count(childRel))
            model[childRel] = {true, attrOf(st)};
        QlFd sub(openDirAt(dirFd, name.c_str()));
        if (sub.get() >= 0)
            modelEntries(sub.get(), childRel, layer, model);
    }
}

/* The image's top directory: every directory of the model with its mode and time, and a whiteout
 * for each directory of a whiteout directory whose name the model does not hold. */
bool writeTop(int topFd, const Model &model, const std::set<std::string> &whiteoutDirs)
{
    std::map<std::string, DirAttr> attrs;
    for (const auto &[rel, entry] : model) {
        if (!entry.dir)
            continue;
        if (mkdirat(topFd, rel.c_str(), kWorkDirMode) != 0)
            return false;
        attrs[rel] = entry.attr;
    }
    for (const std::string &rel : whiteoutDirs) {
        std::string parent = parentOf(rel);
        auto p = model.find(parent);
        bool parentShown = parent.empty() || (p != model.end() && p->second.dir);
        if (!model.count(rel) && parentShown && mknodat(topFd, rel.c_str(), S_IFCHR, makedev(0, 0)) != 0)
            return false;
    }
    return applyDirAttrs(topFd, attrs);
}

} // namespace

namespace qmc {

STATUS layersExtractInto(const std::vector<LayerSource> &layers, const char *treeDir)
{
    if (!treeDir)
        return qlFail(EINVAL);
    TreeBuilder tree;
    if (!tree.open(treeDir))
        return ERROR;
    bool firstInTree = tree.empty();
    STATUS rc = OK;
    size_t applied = 0;
    {
        LayerPrefetch prefetch(layers, treeDir, firstInTree);
        for (; applied < layers.size(); applied++) {
            const WorkLayer *layer;
            errnoSet(0);
            bool ok;
            try {
                ok = prefetch.wait(applied, &layer) == OK && tree.apply(*layer);
            } catch (...) {
                ok = qmc::failFromException(false); /* the tree is left as a failure leaves it */
            }
            if (!ok) {
                rc = qlFail(errnoGet() ? errnoGet() : EIO);
                prefetch.stop();
                break;
            }
        }
    }
    /* A first layer that failed in the tree leaves it as empty as it was. */
    if (rc != OK && firstInTree && applied == 0) {
        QlErrnoKeep keep;
        (void)tree.clear();
    }
    /* Also after a failure, so that what stays of a tree (a flattened root) has its modes. */
    int err = errnoGet();
    if (!tree.finish() && rc == OK)
        return qlFail(errnoGet() ? errnoGet() : EIO);
    errnoSet(err);
    return rc;
}

STATUS layerExtractToStore(const LayerSource &source, const char *layerDir)
{
    if (!source.path || !source.diffIdHex || !layerDir)
        return qlFail(EINVAL);
    WorkLayer layer;
    if (layer.extract(source, layerDir) != OK)
        return ERROR;
    QlFd content(::open(layer.dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (content.get() < 0 || !applyDirAttrs(content.get(), layer.work().dirs))
        return qlFail(errnoGet() ? errnoGet() : EIO);

    /* The layer's own directory is placed last: once it is there, its companion is complete. */
    std::string metaPath = std::string(layerDir) + kMetaSuffix, metaTmp;
    if (!makeTempBeside(metaPath.c_str(), metaTmp))
        return ERROR;
    WorkTree metaTree(metaTmp.c_str()); /* removed unless placed, also when writing it throws */
    int meta = writeMeta(metaTmp, content.get(), layer.work());
    bool kept = false;
    bool placed = meta > 0 && placeDir(metaTmp, metaPath, layerDir, &kept);
    if (placed && !kept)
        metaTree.release();
    if (meta != 0 && !placed)
        return qlFail(errnoGet() ? errnoGet() : EIO);
    if (kept)
        return OK; /* another unpack placed the same layer first */
    if (!placeDir(layer.dir(), layerDir, layerDir, &kept))
        return ERROR;
    if (!kept)
        layer.release();
    return OK;
}

STATUS layersExtractToStore(const std::vector<LayerSource> &layers, const std::vector<std::string> &layerDirs)
{
    if (layers.size() != layerDirs.size())
        return qlFail(EINVAL);
    int err = runLayerJobs(layers.size(), [&](size_t i) {
        errnoSet(0);
        if (layerExtractToStore(layers[i], layerDirs[i].c_str()) == OK)
            return 0;
        return errnoGet() != 0 ? errnoGet() : EIO;
    });
    return err == 0 ? OK : qlFail(err);
}

STATUS layerStackPrepare(const std::vector<std::string> &layerDirs, const std::string &topTemplate,
                         std::string *topDir, std::vector<std::string> *lowerDirs)
{
    std::vector<StoreLayer> layers(layerDirs.size());
    size_t bottom = 0;
    for (size_t i = 0; i < layerDirs.size(); i++) {
        if (!loadStoreLayer(layerDirs[i], &layers[i]))
            return ERROR;
        if (layers[i].rootOpaque)
            bottom = i; /* an opaque root hides every layer below it */
    }
    Model model;
    std::set<std::string> whiteoutDirs;
    for (size_t i = bottom; i < layers.size(); i++) {
        QlFd wh(layers[i].whiteouts.empty() || i == bottom ? -1 : openDirAt(AT_FDCWD, layers[i].whiteouts.c_str()));
        if (wh.get() >= 0)
            modelWhiteouts(wh.get(), "", model, whiteoutDirs);
        QlFd content(openDirAt(AT_FDCWD, layers[i].dir.c_str()));
        if (content.get() < 0)
            return ERROR;
        modelEntries(content.get(), "", layers[i], model);
    }
    std::string top = topTemplate;
    if (mkdtemp(top.data()) == nullptr)
        return ERROR;
    WorkTree topTree(top.c_str()); /* removed unless handed out, also when writing it throws */
    QlFd topFd(openDirAt(AT_FDCWD, top.c_str()));
    if (topFd.get() < 0 || !writeTop(topFd.get(), model, whiteoutDirs))
        return qlFail(errnoGet() ? errnoGet() : EIO);
    lowerDirs->assign(1, top);
    for (size_t i = layers.size(); i-- > bottom;) {
        lowerDirs->push_back(layers[i].dir);
        if (i > bottom && !layers[i].whiteouts.empty())
            lowerDirs->push_back(layers[i].whiteouts);
    }
    *topDir = top;
    topTree.release();
    return OK;
}

STATUS layerTreeDelete(const char *path)
{
    if (!path)
        return qlFail(EINVAL);
    return removeAt(AT_FDCWD, path) ? OK : ERROR;
}

} // namespace qmc
