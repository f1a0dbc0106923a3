/* qmcLayerMerge.cpp - verified layers applied, in order, onto one tree (raw and flattened root file
 * systems).
 *
 * Every verified layer's whiteouts delete from the tree, then its entries move over; directory modes
 * and times are collected and set after the last layer, so a read-only directory never stops a later
 * layer or a clean-up. The tree side works through directory descriptors with O_NOFOLLOW, so a tree
 * that already holds links cannot redirect a delete or a rename outside itself.
 */
#include "qmcImageLayer.h"

#include <cerrno>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qmcBoundary.h"
#include "qmcInternal.h"
#include "qmcLayerExtract.h"
#include "qmcLayerPaths.h"
#include "qmcTarLib.h"
#include "qmcTreeRemove.h"

namespace qmc {
namespace {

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

    /* Whether the tree holds nothing yet, so that the first layer may be extracted straight into it;
     * false when the tree cannot be listed. */
    bool isEmpty(bool *empty) const
    {
        std::vector<std::string> names;
        if (!listDir(root_.get(), &names))
            return false;
        *empty = names.empty();
        return true;
    }

    /* Empties a tree that was empty before a layer extracted into it failed. */
    bool clear()
    {
        attrs_.clear();
        std::vector<std::string> names;
        if (!listDir(root_.get(), &names))
            return false;
        for (const std::string &name : names) {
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
        std::vector<std::string> names;
        if (!listDir(dir.get(), &names))
            return false;
        for (const std::string &name : names) {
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
        std::vector<std::string> names;
        if (!listDir(srcFd, &names))
            return false;
        for (const std::string &name : names) {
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

} // namespace

STATUS layersExtractInto(const std::vector<LayerSource> &layers, const char *treeDir)
{
    if (!treeDir)
        return qlFail(EINVAL);
    TreeBuilder tree;
    bool firstInTree;
    if (!tree.open(treeDir) || !tree.isEmpty(&firstInTree))
        return ERROR;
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

} // namespace qmc
