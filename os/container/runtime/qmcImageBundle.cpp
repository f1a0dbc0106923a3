/* qmcImageBundle.cpp - bundle generator: one image of an OCI image layout becomes an OCI runtime bundle.
 *
 * The bundle directory receives "rootfs" and "config.json". The root file system is extracted into
 * the bundle (raw), stacked from per-layer store directories as an overlay device (layered), or
 * extracted into one store directory per image (flattened), the last two in qmcStoreRootfs.cpp;
 * "config.json" is generated from the image configuration, with image labels under the
 * "com.koraltine.quilmar.rtp" prefix moved into the OS section.
 */
#include "qmcImageBundle.h"

#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "qmcBoundary.h"
#include "qmcImageLayer.h"
#include "qmcImageLib.h"
#include "qmcImageStore.h"
#include "qmcInternal.h"
#include "qmcOverlayLib.h"
#include "qmcPathGuard.h"
#include "qmcStoreRootfs.h"
#include "qmcUtil.h"

extern "C" {
const char *qmcDefaultOs = QMC_PLATFORM_OS;
const char *qmcDefaultArchitecture = QMC_PLATFORM_ARCH;
const char *qmcDefaultTag = "latest";
}

namespace {

constexpr size_t kPathMax = 1024;
constexpr const char *kRootfsName = "rootfs";
constexpr const char *kOciVersion = "1.0.0";
constexpr const char *kDefaultCwd = "/";
constexpr const char *kLabelPrefix = "com.koraltine.quilmar.rtp";
constexpr const char *kExposedPortsKey = "org.opencontainers.image.exposedPorts";
constexpr const char *kAuthorKey = "org.opencontainers.image.author";
constexpr const char *kCreatedKey = "org.opencontainers.image.created";
constexpr const char *kStopSignalKey = "org.opencontainers.image.stopSignal";
constexpr const char *kUnknownMountType = "unknown";
constexpr mode_t kBundleMode = 0755; /* others may read a bundle, never change it */
constexpr mode_t kConfigMode = 0644; /* like the bundle: whoever may change it chooses what runs */
constexpr size_t kFieldTextMax = 255;

/* Makes a directory with exactly `mode`, whatever the process umask. */
STATUS makeDir(const char *path, mode_t mode)
{
    if (mkdir(path, mode) != 0)
        return ERROR;
    if (chmod(path, mode) != 0)
        return ERROR;
    return OK;
}

bool exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

/* Joins into a bounded path; false when it would not fit `max` characters. */
bool joinPath(std::string &out, const std::string &a, const char *b, size_t max = kPathMax - 1)
{
    out = a + b;
    return out.size() <= max;
}

const QMC_IMAGE_MANIFEST *selected(const OCI_IMAGE *image)
{
    return &image->manifests[image->manifestsIndex];
}

/* --- root file system ----------------------------------------------------------------------------- */

char *dupPath(const std::string &s)
{
    char *p = strdup(s.c_str());
    if (!p)
        errnoSet(ENOMEM);
    return p;
}

/* Builds the root file system of the selected manifest; returns the root path for "config.json".
 * A store root's lock, and what the unpack made there, stay with the lease. */
char *qmcCreateOciRootfs(const OCI_IMAGE *image, const char *rootfsPath, int type, qmc::StoreRootLease *lease)
{
    const QMC_IMAGE_MANIFEST *m = selected(image);
    int n = m->manifestLayersCount;
    /* Every layer is checked against the diff id at its position: without one each, none is used. */
    if (static_cast<uint32_t>(n) != m->manifestConfig.imageConfig.imageCfgRootfs.diffIdCount) {
        errnoSet(QMC_ERR_MANIFEST_INVALID);
        return nullptr;
    }
    if (type == LAYERED_ROOTFS || type == FLATTENDED_ROOTFS)
        return qmc::qmcCreateOciStRootfs(image, type, lease);
    if (qmc::layersExtractInto(qmc::manifestLayerSources(m), rootfsPath) != OK)
        return nullptr;
    return dupPath(kRootfsName);
}

/* --- config.json ---------------------------------------------------------------------------------- */

/* Adds item to the object under key, taking it: an item that cannot be added (cJSON refuses it when
 * the copy of the key cannot be made) is freed. False also for a NULL item. */
bool addOwned(cJSON *to, const char *key, cJSON *item)
{
    if (item && cJSON_AddItemToObject(to, key, item))
        return true;
    cJSON_Delete(item);
    return false;
}

/* Appends item to the array, taking it as addOwned does. */
bool appendOwned(cJSON *array, cJSON *item)
{
    if (item && cJSON_AddItemToArray(array, item))
        return true;
    cJSON_Delete(item);
    return false;
}

bool addCopy(cJSON *to, const char *key, const cJSON *value)
{
    return addOwned(to, key, cJSON_Duplicate(value, 1));
}

bool appendCopies(cJSON *array, const cJSON *from)
{
    if (!cJSON_IsArray(from))
        return true;
    const cJSON *item;
    cJSON_ArrayForEach(item, from) {
        if (!appendOwned(array, cJSON_Duplicate(item, 1)))
            return false;
    }
    return true;
}

const cJSON *member(const cJSON *obj, const char *key)
{
    return cJSON_GetObjectItemCaseSensitive(obj, key);
}

bool hasLabelPrefix(const char *key)
{
    return strncmp(key, kLabelPrefix, strlen(kLabelPrefix)) == 0;
}

STATUS qmcCreateOciBundleConfigVersion(cJSON *root)
{
    return cJSON_AddStringToObject(root, "ociVersion", kOciVersion) ? OK : ERROR;
}

STATUS qmcCreateOciBundleConfigProcess(cJSON *root, const cJSON *config)
{
    if (!config)
        return OK;
    cJSON *process = cJSON_AddObjectToObject(root, "process");
    cJSON *env = process ? cJSON_AddArrayToObject(process, "env") : nullptr;
    if (!env || !appendCopies(env, member(config, "Env")))
        return ERROR;
    /* A container needs an absolute working directory; an image without one starts at the root. */
    const cJSON *cwd = member(config, "WorkingDir");
    bool hasCwd = cJSON_IsString(cwd) && cwd->valuestring[0] != '\0';
    if (hasCwd ? !addCopy(process, "cwd", cwd) : !cJSON_AddStringToObject(process, "cwd", kDefaultCwd))
        return ERROR;
    cJSON *args = cJSON_AddArrayToObject(process, "args");
    if (!args || !appendCopies(args, member(config, "Entrypoint")) || !appendCopies(args, member(config, "Cmd")))
        return ERROR;
    return addOwned(process, "usr", qmcImageGetUsrInfo(member(config, "User"))) ? OK : ERROR;
}

STATUS qmcCreateOciBundleConfigRoot(cJSON *root, const char *rootPath)
{
    cJSON *r = cJSON_AddObjectToObject(root, "root");
    return r && cJSON_AddStringToObject(r, "path", rootPath) && cJSON_AddFalseToObject(r, "readonly") ? OK : ERROR;
}

STATUS qmcCreateOciBundleConfigHostname(cJSON *root)
{
    return cJSON_AddStringToObject(root, "hostname", qmc::kTargetHostName) ? OK : ERROR;
}

STATUS qmcCreateOciBundleConfigMounts(cJSON *root, const cJSON *config)
{
    if (!config)
        return ERROR;
    cJSON *mounts = cJSON_AddArrayToObject(root, "mounts");
    if (!mounts)
        return ERROR;
    const cJSON *volume;
    cJSON_ArrayForEach(volume, member(config, "Volumes")) {
        if (!volume->string || !appendOwned(mounts, qmcImageGetMountInfo(volume->string)))
            return ERROR;
    }
    return OK;
}

STATUS qmcCreateOciBundleConfigAnnotations(cJSON *root, const cJSON *imageCfg, const cJSON *config)
{
    if (!config)
        return OK;
    cJSON *ann = cJSON_AddObjectToObject(root, "annotations");
    if (!ann)
        return ERROR;
    const cJSON *item;
    cJSON_ArrayForEach(item, member(config, "ExposedPorts")) {
        if (!item->string || !addOwned(ann, kExposedPortsKey, cJSON_CreateString(item->string)))
            return ERROR;
    }
    cJSON_ArrayForEach(item, member(config, "Labels")) {
        if (item->string && !hasLabelPrefix(item->string) && !addCopy(ann, item->string, item))
            return ERROR;
    }
    const struct { const char *key; const cJSON *value; } tail[] = {
        {kAuthorKey, member(imageCfg, "author")},
        {kCreatedKey, member(imageCfg, "created")},
        {kStopSignalKey, member(config, "StopSignal")},
    };
    for (const auto &t : tail) {
        if (t.value && !addCopy(ann, t.key, t.value))
            return ERROR;
    }
    return OK;
}

STATUS qmcCreateOciBundleConfigQuilmar(cJSON *root, const cJSON *config)
{
    if (!config)
        return OK;
    cJSON *os = cJSON_AddObjectToObject(root, "quilmar");
    cJSON *rtp = os && cJSON_AddObjectToObject(os, "resources") ? cJSON_AddObjectToObject(os, "rtp") : nullptr;
    if (!rtp)
        return ERROR;
    size_t prefixLen = strlen(kLabelPrefix);
    const cJSON *label;
    cJSON_ArrayForEach(label, member(config, "Labels")) {
        /* The key must go on past the prefix and its separator to name a member; the bare
         * prefix names nothing and is skipped. */
        if (!label->string || !hasLabelPrefix(label->string) || strlen(label->string) <= prefixLen)
            continue;
        if (!addCopy(rtp, label->string + prefixLen + 1, label))
            return ERROR;
    }
    return OK;
}

STATUS qmcCreateOciBundleConfig(const OCI_IMAGE *image, const char *configPath, const char *rootPath)
{
    if (exists(configPath))
        return qlFail(QMC_ERR_BUNDLE_CONFIG_EXISTS);
    const cJSON *imageCfg = selected(image)->manifestConfig.imageConfig.imageConfigJson;
    const cJSON *config = member(imageCfg, "config");
    if (!cJSON_IsObject(config))
        config = nullptr;
    QlCJson root(cJSON_CreateObject());
    bool built = root && qmcCreateOciBundleConfigVersion(root.get()) == OK &&
                 qmcCreateOciBundleConfigProcess(root.get(), config) == OK &&
                 qmcCreateOciBundleConfigRoot(root.get(), rootPath) == OK &&
                 qmcCreateOciBundleConfigHostname(root.get()) == OK &&
                 qmcCreateOciBundleConfigMounts(root.get(), config) == OK &&
                 qmcCreateOciBundleConfigAnnotations(root.get(), imageCfg, config) == OK &&
                 qmcCreateOciBundleConfigQuilmar(root.get(), config) == OK;
    if (!built)
        return qlFail(QMC_ERR_BUNDLE_CONFIG_INVALID);
    if (cJSON_dump_to_file(root.get(), configPath, kConfigMode) < 0) {
        (void)unlink(configPath); /* it was not there before: no half-written file stays */
        return qlFail(QMC_ERR_BUNDLE_CONFIG_INVALID);
    }
    return OK;
}

/* --- bundle --------------------------------------------------------------------------------------- */

STATUS qmcImageGenerateBundleIn(const OCI_IMAGE *image, const std::string &bundle, int type)
{
    std::string rootfs, configPath;
    if (!joinPath(rootfs, bundle + "/", kRootfsName))
        return qlFail(QMC_ERR_BUNDLE_PATH_TOO_LONG);
    if (exists(rootfs.c_str()))
        return qlFail(QMC_ERR_BUNDLE_ROOTFS_EXISTS);
    if (makeDir(rootfs.c_str(), kBundleMode) != OK) /* another unpack into this bundle may have made it */
        return errno == EEXIST ? qlFail(QMC_ERR_BUNDLE_ROOTFS_EXISTS) : ERROR;
    /* Removed again when the unpack fails, also in a bundle directory that was there before: a
     * "rootfs" short of the image's tree never stays. */
    QlTree madeRootfs(rootfs.c_str());
    qmc::StoreRootLease lease; /* what the unpack made in the store goes again unless it succeeds */
    QlMalloced<char> rootPath(qmcCreateOciRootfs(image, rootfs.c_str(), type, &lease));
    if (!rootPath)
        return ERROR;
    STATUS rc = joinPath(configPath, bundle + "/", qmc::kBundleConfigName)
                    ? qmcCreateOciBundleConfig(image, configPath.c_str(), rootPath.get())
                    : qlFail(QMC_ERR_BUNDLE_PATH_TOO_LONG);
    if (rc == OK) {
        lease.keep();
        madeRootfs.release();
    }
    return rc;
}

} // namespace

extern "C" {

cJSON *qmcImageGetUsrInfo(const cJSON *user)
{
    cJSON *usr = cJSON_CreateObject();
    if (!usr || !cJSON_IsString(user))
        return usr;
    std::string text(user->valuestring, strnlen(user->valuestring, kFieldTextMax));
    uint32_t uid = 0, gid = 0;
    if (!text.empty() && text[0] != ':') {
        uid = qmc::leadingNumber(text.c_str());
        size_t colon = text.find(':');
        if (colon != std::string::npos)
            gid = qmc::leadingNumber(text.c_str() + colon + 1);
    }
    if (!cJSON_AddNumberToObject(usr, "uid", uid) || !cJSON_AddNumberToObject(usr, "gid", gid)) {
        cJSON_Delete(usr);
        return nullptr;
    }
    return usr;
}

/* A "Volumes" key read as source:destination:options:type; empty fields stay empty texts. */
cJSON *qmcImageGetMountInfo(const char *key)
{
    std::string text(key, strnlen(key, kFieldTextMax));
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() < 3) {
        size_t colon = text.find(':', start);
        if (colon == std::string::npos)
            break;
        fields.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    fields.push_back(text.substr(start));
    /* With fewer than three separators the last field is not a type. */
    bool hasType = fields.size() == 4;

    QlCJson mount(cJSON_CreateObject());
    if (!mount ||
        !addOwned(mount.get(), "destination",
                  cJSON_CreateString(fields.size() > 1 ? fields[1].c_str() : "")) ||
        !addOwned(mount.get(), "source", cJSON_CreateString(fields[0].c_str())) ||
        !addOwned(mount.get(), "type", cJSON_CreateString(hasType ? fields[3].c_str() : kUnknownMountType)))
        return nullptr;
    cJSON *options = cJSON_CreateArray();
    if (!addOwned(mount.get(), "options", options))
        return nullptr;
    if (fields.size() > 2) {
        const std::string &opts = fields[2];
        size_t s = 0;
        while (s <= opts.size()) {
            size_t comma = opts.find(',', s);
            if (comma == std::string::npos)
                comma = opts.size();
            if (comma > s && !appendOwned(options, cJSON_CreateString(opts.substr(s, comma - s).c_str())))
                return nullptr;
            s = comma + 1;
        }
    }
    return mount.release();
}

STATUS qmcImageGetStringChainID(const OCI_IMAGE *image, char *buf, size_t bufLen)
{
    const uint8_t *chainId = selected(image)->manifestConfig.imageConfig.imageCfgRootfs.chainId;
    return qmcUtilBinToHex(buf, bufLen, chainId, QMC_CHAIN_ID_LEN);
}

STATUS qmcImageGenerateBundle(const OCI_IMAGE *image, const char *bundlePath, int type)
{
    bool created = mkdir(bundlePath, kBundleMode) == 0;
    if (created)
        (void)chmod(bundlePath, kBundleMode);
    else if (errno != EEXIST)
        return ERROR;
    STATUS rc;
    try {
        rc = qmcImageGenerateBundleIn(image, bundlePath, type);
    } catch (...) {
        rc = qmc::failFromException(ERROR);
    }
    if (rc == OK)
        return OK;
    /* also when the build ran out of memory or threads: no half-made bundle stays */
    QlErrnoKeep keep;
    if (created)
        (void)qmc::layerTreeDelete(bundlePath);
    return ERROR;
}

int qmcImageRootfsTypeVerify(unsigned int option)
{
    return qmc::publicCall(-1, [option]() -> int {
        BOOL overlay = qmcOvlFsAvailable();
        if (!(option & QMC_UNPACK_FLATTENED))
            return overlay ? LAYERED_ROOTFS : RAW_ROOTFS;
        return overlay ? FLATTENDED_ROOTFS : -1;
    });
}

/* qmcImageUnpack's body; the exported call leaves the caller's error number alone when it succeeds. */
static STATUS imageUnpack(const char *bundlePath, const char *ociPath, const char *tag, unsigned int option,
                          const QMC_BUNDLE_ATTR *attr)
try {
    if (!bundlePath || !ociPath)
        return qlFail(EINVAL);
    int type = qmcImageRootfsTypeVerify(option);
    if (type < 0)
        return qlFail(EINVAL);
    /* Containers use these roots through overlay devices: an overlay root another user could change
     * or pass is refused before anything is made. */
    if (type != RAW_ROOTFS && qmc::overlayRootHeld() != OK)
        return ERROR;
    const char *os = attr && attr->platform ? attr->platform : qmcDefaultOs;
    const char *arch = attr && attr->arch ? attr->arch : qmcDefaultArchitecture;
    if (!tag)
        tag = qmcDefaultTag;

    QlOwner<OCI_IMAGE, qmcImageInfoDelete> image(qmcImageInfoCreate());
    if (!image)
        return ERROR;
    image->ociPath = ociPath;
    STATUS rc = ERROR;
    if (qmcImageParse(image.get()) == OK && qmcImageFindManifest(image.get(), os, arch, tag) >= 0)
        rc = qmcImageGenerateBundle(image.get(), bundlePath, type);
    QlErrnoKeep keep;
    image.reset();
    return rc;
} catch (...) {
    return qmc::failFromException(ERROR);
}

STATUS qmcImageUnpack(const char *bundlePath, const char *ociPath, const char *tag, unsigned int option,
                      const QMC_BUNDLE_ATTR *attr)
{
    return qmc::publicCall(ERROR, [&] { return imageUnpack(bundlePath, ociPath, tag, option, attr); });
}

} // extern "C"
