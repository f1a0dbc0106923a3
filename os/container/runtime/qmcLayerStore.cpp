/* qmcLayerStore.cpp - store layers (layered root file systems) and the overlay stack made of them.
 *
 * A store layer is a verified layer's directory; its whiteouts are kept apart, in a "whiteouts"
 * directory of its ".meta" companion that is stacked right below it, so they hide only lower layers
 * and never show. The image's top directory then gives every directory of the merged tree the mode
 * and time the layer rules give.
 *
 * A store layer is made under its entry's lock, in work directories that are renamed into place:
 * first the layer's directory, then its companion, which holds the diff id the layer was verified
 * against. Only a layer whose directory and companion are both there, the runtime's own and marked
 * for the diff id asked for, is reused; anything else found under its name (what a crash or another
 * user left) is removed and the layer made anew.
 */
#include "qmcImageLayer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "qmcInternal.h"
#include "qmcLayerExtract.h"
#include "qmcLayerPaths.h"
#include "qmcStoreEntry.h"
#include "qmcTarLib.h"
#include "qmcTreeRemove.h"

namespace qmc {
namespace {

constexpr const char *kMetaSuffix = ".meta";
constexpr const char *kMetaWhiteouts = "whiteouts";
constexpr const char *kMetaImplied = "implied";
constexpr const char *kMetaRootOpaque = "root-opaque";
/* The mark of a finished layer: the diff ids its stream was verified against, one a line. */
constexpr const char *kMetaVerified = "verified";
constexpr mode_t kMetaFileMode = 0600;
/* Largest mark read: a few diff ids of either algorithm. */
constexpr size_t kVerifiedMax = 4096;

/* --- store layers -------------------------------------------------------------------------------- */

bool writeMetaFile(int dirFd, const char *name, const std::string &bytes)
{
    QlFd f(::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMetaFileMode));
    return f.get() >= 0 && qlWriteAll(f.get(), bytes.data(), bytes.size()) && ::close(f.release()) == 0;
}

/* Directories below `dirFd` that no member described, NUL-separated; false when a directory cannot
 * be read. */
bool listImplied(int dirFd, const std::string &rel, const LayerWork &w, std::string *out)
{
    std::vector<std::string> names;
    if (!listDir(dirFd, &names))
        return false;
    for (const std::string &name : names) {
        struct stat st;
        std::string childRel = joinRel(rel, name);
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (!S_ISDIR(st.st_mode))
            continue;
        if (!w.dirs.count(childRel))
            out->append(childRel).push_back('\0');
        QlFd sub(openDirAt(dirFd, name.c_str()));
        if (sub.get() < 0 || !listImplied(sub.get(), childRel, w, out))
            return false;
    }
    return true;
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
    if (!makeDirs(rootFd, parentOf(rel)))
        return false;
    QlFd parent(openRel(rootFd, parentOf(rel)));
    std::string name = baseOf(rel);
    return parent.get() >= 0 && removeAt(parent.get(), name.c_str()) &&
           mknodat(parent.get(), name.c_str(), S_IFCHR, makedev(0, 0)) == 0;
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
 * whiteouts, the directories no member described, whether it hides every lower layer, and the mark
 * of the diff id it was verified against. */
bool writeMeta(const std::string &metaDir, int contentFd, const LayerWork &w, const char *diffIdHex)
{
    std::string implied;
    if (!listImplied(contentFd, "", w, &implied))
        return false;
    bool rootOpaque = w.opaque.count("") != 0;
    bool whiteouts = !w.hidden.empty() || w.opaque.size() > (rootOpaque ? 1u : 0u);
    QlFd meta(::open(metaDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return meta.get() >= 0 && (implied.empty() || writeMetaFile(meta.get(), kMetaImplied, implied)) &&
           (!rootOpaque || writeMetaFile(meta.get(), kMetaRootOpaque, "")) &&
           (!whiteouts || writeWhiteouts(meta.get(), w)) &&
           writeMetaFile(meta.get(), kMetaVerified, diffIdHex);
}

/* Whether two diff ids in hex are the same digest: hex digits compare without regard to case. */
bool sameDiffId(const std::string &a, const char *b)
{
    return a.size() == strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

/* What the store holds under a layer's names. */
enum class StoreLayerState {
    Unusable,    /* nothing, or something not finished or not the runtime's own */
    Finished,    /* finished and verified against the diff id asked for */
    OtherDiffId, /* finished, verified against other diff ids only */
    Unknown      /* it could not be looked at; the error number says why */
};

StoreLayerState storeLayerState(const std::string &layerDir, const std::string &metaDir,
                                const char *diffIdHex, std::string *mark)
{
    EntryCheck checks[] = {checkOwnedDir(layerDir), checkOwnedDir(metaDir),
                           readMark(metaDir + "/" + kMetaVerified, kVerifiedMax, mark)};
    for (EntryCheck c : checks) {
        if (c == EntryCheck::Unknown)
            return StoreLayerState::Unknown;
    }
    for (EntryCheck c : checks) {
        if (c == EntryCheck::Stale)
            return StoreLayerState::Unusable;
    }
    for (size_t pos = 0; pos < mark->size();) {
        size_t end = mark->find('\n', pos);
        if (end == std::string::npos)
            end = mark->size();
        if (sameDiffId(mark->substr(pos, end - pos), diffIdHex))
            return StoreLayerState::Finished;
        pos = end + 1;
    }
    return StoreLayerState::OtherDiffId;
}

/* Adds a diff id to a finished layer's mark, replacing the mark file whole. */
bool addToMark(const std::string &metaDir, const std::string &mark, const char *diffIdHex)
{
    const std::string tmpName = std::string(".") + kMetaVerified + ".new";
    QlFd meta(::open(metaDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (meta.get() < 0)
        return false;
    (void)unlinkat(meta.get(), tmpName.c_str(), 0);
    if (writeMetaFile(meta.get(), tmpName.c_str(), mark + "\n" + diffIdHex) &&
        renameat(meta.get(), tmpName.c_str(), meta.get(), kMetaVerified) == 0)
        return true;
    QlErrnoKeep keep;
    (void)unlinkat(meta.get(), tmpName.c_str(), 0);
    return false;
}

/* Removes what stands under a layer's names and the work directories calls left beside them; the
 * caller holds the layer's lock. */
bool clearLayerEntry(const std::string &layerDir, const std::string &metaDir)
{
    removeWorkLeftovers(layerDir); /* those of the companion too */
    return removeEntry(metaDir) && removeEntry(layerDir);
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
    bool found = lstat((meta + "/" + kMetaWhiteouts).c_str(), &st) == 0;
    if (!found && errno != ENOENT)
        return false; /* a companion that cannot be looked at is not taken for a missing one */
    if (found && S_ISDIR(st.st_mode))
        layer->whiteouts = meta + "/" + kMetaWhiteouts;
    layer->rootOpaque = lstat((meta + "/" + kMetaRootOpaque).c_str(), &st) == 0;
    if (!layer->rootOpaque && errno != ENOENT)
        return false;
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

/* Whether a whiteout directory is opaque; false with errno set when the attribute cannot be read. */
bool readOpaque(int dirFd, bool *opaque)
{
    char v;
    ssize_t n = fgetxattr(dirFd, QMC_OVERLAY_OPAQUE_XATTR, &v, 1);
    *opaque = n == 1 && v == 'y';
    return n >= 0 || errno == ENODATA || errno == ERANGE;
}

/* A layer's whiteouts applied to the model; the directories of its whiteout directory are noted,
 * since the overlay shows them where nothing else provides the name. False when a directory cannot
 * be read. */
bool modelWhiteouts(int dirFd, const std::string &rel, Model &model, std::set<std::string> &whiteoutDirs)
{
    std::vector<std::string> names;
    if (!listDir(dirFd, &names))
        return false;
    for (const std::string &name : names) {
        std::string childRel = joinRel(rel, name);
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (S_ISCHR(st.st_mode)) {
            eraseTree(model, childRel);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            continue;
        QlFd sub(openDirAt(dirFd, name.c_str()));
        bool opaque;
        if (sub.get() < 0 || !readOpaque(sub.get(), &opaque))
            return false;
        whiteoutDirs.insert(childRel);
        if (opaque)
            eraseBelow(model, childRel);
        if (!modelWhiteouts(sub.get(), childRel, model, whiteoutDirs))
            return false;
    }
    return true;
}

/* A layer's entries applied to the model: a described directory sets its mode and time, one no
 * member described only makes a directory that is missing, anything else replaces the name. False
 * when a directory cannot be read. */
bool modelEntries(int dirFd, const std::string &rel, const StoreLayer &layer, Model &model)
{
    std::vector<std::string> names;
    if (!listDir(dirFd, &names))
        return false;
    for (const std::string &name : names) {
        std::string childRel = joinRel(rel, name);
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        auto it = model.find(childRel);
        if (!S_ISDIR(st.st_mode)) {
            eraseTree(model, childRel);
            model[childRel] = {false, {}};
            continue;
        }
        if (it == model.end() || !it->second.dir || !layer.implied.count(childRel))
            model[childRel] = {true, attrOf(st)};
        QlFd sub(openDirAt(dirFd, name.c_str()));
        if (sub.get() < 0 || !modelEntries(sub.get(), childRel, layer, model))
            return false;
    }
    return true;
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

STATUS layerExtractToStore(const LayerSource &source, const char *layerDir)
{
    if (!source.path || !source.diffIdHex || !layerDir)
        return qlFail(EINVAL);
    std::string metaPath = std::string(layerDir) + kMetaSuffix;
    StoreLock lock;
    if (lock.acquire(layerDir) != OK)
        return ERROR;
    std::string mark;
    StoreLayerState state = storeLayerState(layerDir, metaPath, source.diffIdHex, &mark);
    if (state == StoreLayerState::Finished)
        return OK; /* made by an earlier unpack, or by one that held the lock before this one */
    if (state == StoreLayerState::Unknown)
        return qlFail(errnoGet() ? errnoGet() : EIO); /* a layer that may be in use is never removed blind */
    WorkLayer layer;
    if (state == StoreLayerState::OtherDiffId) {
        /* The same layer file named with another diff id (the other algorithm, say): the layer in
         * the store stays, as unpacks may be using it, once its stream matches this one too. */
        if (layer.extract(source, layerDir) != OK)
            return ERROR;
        return addToMark(metaPath, mark, source.diffIdHex) ? OK : ERROR;
    }
    if (!clearLayerEntry(layerDir, metaPath) || layer.extract(source, layerDir) != OK)
        return ERROR;
    QlFd content(::open(layer.dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (content.get() < 0 || !applyDirAttrs(content.get(), layer.work().dirs))
        return qlFail(errnoGet() ? errnoGet() : EIO);
    std::string metaTmp;
    if (!makeTempBeside(metaPath.c_str(), metaTmp))
        return ERROR;
    WorkTree metaTree(metaTmp.c_str()); /* removed unless placed, also when writing it throws */
    if (!writeMeta(metaTmp, content.get(), layer.work(), source.diffIdHex))
        return qlFail(errnoGet() ? errnoGet() : EIO);

    /* The companion, with its mark, goes last: once it is in place the layer is finished. */
    if (rename(layer.dir().c_str(), layerDir) != 0)
        return ERROR;
    layer.release();
    WorkTree placed(layerDir); /* a layer without its companion is not left behind */
    if (rename(metaTmp.c_str(), metaPath.c_str()) != 0)
        return ERROR;
    metaTree.release();
    placed.release();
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
        if (!layers[i].whiteouts.empty() && i != bottom) {
            QlFd wh(openDirAt(AT_FDCWD, layers[i].whiteouts.c_str()));
            if (wh.get() < 0 || !modelWhiteouts(wh.get(), "", model, whiteoutDirs))
                return ERROR;
        }
        QlFd content(openDirAt(AT_FDCWD, layers[i].dir.c_str()));
        if (content.get() < 0 || !modelEntries(content.get(), "", layers[i], model))
            return ERROR;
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

} // namespace qmc
