/* qmcImageLayer.cpp - verified layer extraction and whiteouts.
 *
 * The extractor hands over every byte of the layer's uncompressed stream, which is hashed against the
 * diff id on a second thread while the extractor writes into a temporary directory made beside the
 * destination (same file system, so moving is a rename). Whiteouts are extracted as the plain files
 * they are and read only once the whole layer is on disk, so their order in the archive does not
 * matter. A store layer directory is that temporary directory renamed into place, its whiteouts made
 * overlay whiteouts. For one shared tree the verified layer is merged in: its whiteouts delete from
 * the tree first, then its entries move over. A layer that fails its check never touches the tree. The tree side works through directory descriptors with O_NOFOLLOW,
 * so a tree that already holds links cannot redirect a delete or a rename outside itself.
 */
#include "qmcImageLayer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "qmcDigest.h"
#include "qmcInternal.h"
#include "qmcTarLib.h"
#include "qmcUtil.h"

namespace {

constexpr const char *kWhiteoutPrefix = ".wh.";
constexpr size_t kWhiteoutPrefixLen = 4;
constexpr const char *kOpaqueMarker = ".wh..wh..opq";
constexpr const char *kOverlayOpaqueXattr = "trusted.overlay.opaque";
/* Same records as the layer unpacker entry uses. */
constexpr int kBlockingFactor = 200;

using qmc::fail;
using qmc::Fd;

/* --- diff id ------------------------------------------------------------------------------------ */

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

/* Extracts the layer into `dir` while hashing the uncompressed stream the extractor reads; OK only
 * when the extraction succeeded and the stream matches the diff id. */
STATUS extractVerified(const char *layerPath, const char *diffIdHex, const char *dir)
{
    qmc::DigestAlg alg;
    if (!diffIdAlg(diffIdHex, &alg))
        return fail(EINVAL);
    qmc::BackgroundDigest digest(alg);
    /* Whiteouts arrive as the plain files they are; they are read once the whole layer is on disk. */
    QMC_TAR_OPTIONS opts = {QMC_TAR_WHITEOUT_NONE, hashStream, &digest};
    STATUS extracted = qmcTarExtractWith(layerPath, dir, kBlockingFactor, &opts);
    int err = errnoGet();
    uint8_t sum[64];
    bool hashed = digest.finish(sum);
    if (extracted != OK)
        return fail(err ? err : EIO);
    if (!hashed || !qmc::sumMatchesHex(sum, qmc::digestSize(alg), diffIdHex))
        return fail(QMC_ERR_MANIFEST_INVALID);
    return OK;
}

/* --- tree operations by descriptor --------------------------------------------------------------- */

std::vector<std::string> listDir(int dirFd)
{
    std::vector<std::string> names;
    int fd = ::dup(dirFd);
    if (fd < 0)
        return names;
    DIR *d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        return names;
    }
    rewinddir(d);
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

int openDirAt(int dirFd, const char *name)
{
    return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/* Removes `name` in `dirFd` and, for a directory, everything below it; links are removed, never
 * followed. A missing entry is no error. */
bool removeAt(int dirFd, const char *name)
{
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
    Fd sub(openDirAt(dirFd, name));
    if (sub.get() < 0)
        return false;
    for (const std::string &child : listDir(sub.get())) {
        if (!removeAt(sub.get(), child.c_str()))
            return false;
    }
    return unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

bool isWhiteout(const std::string &name)
{
    return name.compare(0, kWhiteoutPrefixLen, kWhiteoutPrefix) == 0;
}

/* The name a whiteout hides; empty for the opaque marker and for names that are no single entry. */
std::string whiteoutTarget(const std::string &name)
{
    if (name == kOpaqueMarker)
        return {};
    std::string target = name.substr(kWhiteoutPrefixLen);
    if (target == "." || target == "..")
        return {};
    return target;
}

/* Keeps a directory's times across changes made to its entries. */
class DirTimesKeeper {
public:
    explicit DirTimesKeeper(int fd) : fd_(fd) { valid_ = fstat(fd, &st_) == 0; }
    ~DirTimesKeeper()
    {
        if (!valid_)
            return;
        struct timespec ts[2] = {st_.st_atim, st_.st_mtim};
        (void)futimens(fd_, ts);
    }
    DirTimesKeeper(const DirTimesKeeper &) = delete;
    DirTimesKeeper &operator=(const DirTimesKeeper &) = delete;
private:
    int fd_;
    bool valid_;
    struct stat st_;
};

/* Deletes the whiteout files of a subtree that has nothing below it to hide. */
bool stripWhiteouts(int dirFd)
{
    DirTimesKeeper keep(dirFd);
    for (const std::string &name : listDir(dirFd)) {
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (isWhiteout(name) && !S_ISDIR(st.st_mode)) {
            if (unlinkat(dirFd, name.c_str(), 0) != 0)
                return false;
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            continue;
        Fd sub(openDirAt(dirFd, name.c_str()));
        if (sub.get() < 0 || !stripWhiteouts(sub.get()))
            return false;
    }
    return true;
}

/* Gives a directory the mode and times recorded from the layer's directory. */
bool applyDirAttrs(int dstFd, const struct stat &st)
{
    if (fchmod(dstFd, st.st_mode & 07777) != 0)
        return false;
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    return futimens(dstFd, ts) == 0;
}

/* Merges the extracted layer directory `srcFd` into the tree directory `dstFd`: first the layer's
 * whiteouts delete from the tree (the opaque marker empties it), then every other entry of the
 * layer moves over the tree's entry of that name; directories present on both sides are merged. */
bool mergeDir(int srcFd, int dstFd)
{
    std::vector<std::string> names = listDir(srcFd);
    for (const std::string &name : names) {
        if (name != kOpaqueMarker)
            continue;
        for (const std::string &old : listDir(dstFd)) {
            if (!removeAt(dstFd, old.c_str()))
                return false;
        }
    }
    for (const std::string &name : names) {
        if (!isWhiteout(name))
            continue;
        std::string target = whiteoutTarget(name);
        if (!target.empty() && !removeAt(dstFd, target.c_str()))
            return false;
    }
    for (const std::string &name : names) {
        if (isWhiteout(name))
            continue;
        const char *n = name.c_str();
        struct stat s, d;
        if (fstatat(srcFd, n, &s, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        bool dstExists = fstatat(dstFd, n, &d, AT_SYMLINK_NOFOLLOW) == 0;
        if (S_ISDIR(s.st_mode) && dstExists && S_ISDIR(d.st_mode)) {
            /* s was taken before merging: moving entries out changes the layer directory's times. */
            Fd sub(openDirAt(srcFd, n));
            Fd dsub(openDirAt(dstFd, n));
            if (sub.get() < 0 || dsub.get() < 0 || !mergeDir(sub.get(), dsub.get()) || !applyDirAttrs(dsub.get(), s))
                return false;
            continue;
        }
        if (dstExists && (S_ISDIR(d.st_mode) || S_ISDIR(s.st_mode)) && !removeAt(dstFd, n))
            return false;
        if (renameat(srcFd, n, dstFd, n) != 0)
            return false;
        if (S_ISDIR(s.st_mode)) {
            Fd moved(openDirAt(dstFd, n));
            if (moved.get() < 0 || !stripWhiteouts(moved.get()))
                return false;
        }
    }
    return true;
}

/* Turns the whiteouts of a layer directory into overlay whiteouts: a character device 0/0 for a
 * deleted name, the opaque attribute for a directory whose lower contents are hidden. The whole
 * layer is on disk by now, so a name the layer itself provides wins over its whiteout whatever
 * their order in the archive. */
bool convertWhiteouts(int dirFd)
{
    DirTimesKeeper keep(dirFd);
    for (const std::string &name : listDir(dirFd)) {
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (S_ISDIR(st.st_mode)) {
            Fd sub(openDirAt(dirFd, name.c_str()));
            if (sub.get() < 0 || !convertWhiteouts(sub.get()))
                return false;
            continue;
        }
        if (!isWhiteout(name))
            continue;
        if (unlinkat(dirFd, name.c_str(), 0) != 0)
            return false;
        if (name == kOpaqueMarker) {
            if (fsetxattr(dirFd, kOverlayOpaqueXattr, "y", 1, 0) != 0)
                return false;
            continue;
        }
        std::string target = whiteoutTarget(name);
        struct stat existing;
        if (target.empty() || fstatat(dirFd, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        if (mknodat(dirFd, target.c_str(), S_IFCHR, makedev(0, 0)) != 0)
            return false;
    }
    return true;
}

/* A fresh temporary directory beside `path` (same parent), named after it so leftovers are telling. */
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

void removeTree(const std::string &path)
{
    (void)removeAt(AT_FDCWD, path.c_str());
}

} // namespace

extern "C" {

STATUS qmcLayerExtractInto(const char *layerPath, const char *diffIdHex, const char *treeDir)
{
    if (!layerPath || !diffIdHex || !treeDir)
        return fail(EINVAL);
    std::string tmp;
    if (!makeTempBeside(treeDir, tmp))
        return ERROR;
    STATUS rc = extractVerified(layerPath, diffIdHex, tmp.c_str());
    if (rc == OK) {
        Fd src(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        Fd dst(::open(treeDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        bool merged = false;
        if (src.get() >= 0 && dst.get() >= 0) {
            DirTimesKeeper keep(dst.get());
            merged = mergeDir(src.get(), dst.get());
        }
        if (!merged)
            rc = fail(errnoGet() ? errnoGet() : EIO);
    }
    int err = errnoGet();
    removeTree(tmp);
    errnoSet(err);
    return rc;
}

STATUS qmcLayerExtractToStore(const char *layerPath, const char *diffIdHex, const char *layerDir)
{
    if (!layerPath || !diffIdHex || !layerDir)
        return fail(EINVAL);
    std::string tmp;
    if (!makeTempBeside(layerDir, tmp))
        return ERROR;
    STATUS rc = extractVerified(layerPath, diffIdHex, tmp.c_str());
    if (rc == OK) {
        Fd dir(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0 || !convertWhiteouts(dir.get()))
            rc = fail(errnoGet() ? errnoGet() : EIO);
    }
    if (rc == OK && rename(tmp.c_str(), layerDir) == 0)
        return OK;
    int err = errnoGet();
    /* Another unpack may have placed the same verified layer first; that one is as good as ours. */
    struct stat st;
    bool placed = rc == OK && (err == EEXIST || err == ENOTEMPTY) && lstat(layerDir, &st) == 0 && S_ISDIR(st.st_mode);
    removeTree(tmp);
    if (placed)
        return OK;
    errnoSet(err);
    return ERROR;
}

} // extern "C"
