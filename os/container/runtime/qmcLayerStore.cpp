/* qmcLayerStore.cpp - store layers (layered root file systems) and the overlay stack made of them.
 *
 * A store layer is a verified layer's directory; its whiteouts are kept apart, in a "whiteouts"
 * directory of its ".meta" companion that is stacked right below it, so they hide only lower layers
 * and never show. The image's top directory then gives every directory of the merged tree the mode
 * and time the layer rules give.
 */
#include "qmcImageLayer.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "qmcInternal.h"
#include "qmcLayerExtract.h"
#include "qmcLayerPaths.h"
#include "qmcTarLib.h"
#include "qmcTreeRemove.h"

namespace qmc {
namespace {

constexpr const char *kMetaSuffix = ".meta";
constexpr const char *kMetaWhiteouts = "whiteouts";
constexpr const char *kMetaImplied = "implied";
constexpr const char *kMetaRootOpaque = "root-opaque";
constexpr mode_t kMetaFileMode = 0600;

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

} // namespace qmc
