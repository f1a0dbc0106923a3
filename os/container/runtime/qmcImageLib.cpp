/* qmcImageLib.cpp - OCI image layout reader.
 *
 * Reads "oci-layout", "index.json" and, for every index entry, its manifest, image configuration and
 * layers, in a fixed order; the first failure ends the parse with its error number. Every content
 * file is named by a digest that is checked for form before it becomes a path, is opened without
 * following a final link or blocking on a FIFO, must be a regular file, and has its size and hash
 * taken from that one descriptor. JSON content is parsed from the very bytes that were hashed.
 */
#include "qmcImageLib.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qmcBoundary.h"
#include "qmcDigest.h"
#include "qmcImageStore.h"
#include "qmcInternal.h"
#include "qmcUtil.h"
#include "qmcWorkers.h"

namespace {

constexpr const char *kRefNameAnnotation = "org.opencontainers.image.ref.name";
constexpr const char *kDefaultTagLatest = "latest";

constexpr const char *kDescriptorTypes[] = {QMC_MT_OCI_MANIFEST, QMC_MT_OCI_INDEX};
constexpr const char *kLayerTypes[] = {
    QMC_MT_OCI_LAYER_TAR,
    QMC_MT_OCI_LAYER_TAR_GZIP,
    QMC_MT_OCI_LAYER_NONDIST_TAR,
    QMC_MT_OCI_LAYER_NONDIST_TAR_GZIP,
};

/* JSON files of a layout are small; anything larger than the JSON file cap is refused rather than
 * read into memory. */
constexpr size_t kJsonFileMax = QL_JSON_FILE_MAX;
constexpr size_t kReadChunk = 64u << 10;
constexpr unsigned kVerifyThreads = 8;
constexpr size_t kStrEqualMax = 256;
constexpr size_t kDigestTextMax = 255;
constexpr size_t kDiffIdTextMax = 199;
/* Largest size a JSON number carries exactly. */
constexpr double kSizeMax = 9007199254740992.0;


/* Outcome of opening a layout file: missing (or otherwise not openable) and unusable differ in the
 * error they give for "oci-layout" and "index.json". */
enum class Open { Ok, NotAccessible, NotRegular };

/* Content files named by digest are never reached through a link; the layout's two fixed-name
 * files may be links, as long as they lead to a regular file. */
enum class Links { Refuse, Follow };

Open openRegular(const char *path, QlFd &out, struct stat &st, Links links = Links::Refuse)
{
    int nofollow = links == Links::Refuse ? O_NOFOLLOW : 0;
    out.reset(::open(path, O_RDONLY | nofollow | O_NONBLOCK | O_CLOEXEC));
    if (out.get() < 0)
        return Open::NotAccessible;
    if (fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Open::NotRegular;
    return Open::Ok;
}

/* Reads a whole descriptor into memory, at most `cap` bytes; false on a read error or overflow. */
bool readAll(int fd, size_t cap, std::string &out)
{
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        if (out.size() + static_cast<size_t>(n) > cap)
            return false;
        out.append(buf, static_cast<size_t>(n));
    }
}

/* Loads a JSON file that is not addressed by digest ("oci-layout", "index.json"). */
Open loadJsonFile(const char *path, QlCJson &tree)
{
    QlFd fd;
    struct stat st;
    Open r = openRegular(path, fd, st, Links::Follow);
    if (r != Open::Ok)
        return r;
    std::string text;
    if (static_cast<uint64_t>(st.st_size) > kJsonFileMax || !readAll(fd.get(), kJsonFileMax, text))
        return Open::NotRegular;
    tree.reset(cJSON_ParseWithLength(text.data(), text.size()));
    return tree ? Open::Ok : Open::NotRegular;
}

/* A size member must be a non-negative integral number that a double holds exactly. */
bool sizeValue(const cJSON *item, uint64_t *out)
{
    if (!cJSON_IsNumber(item))
        return false;
    double v = item->valuedouble;
    if (!std::isfinite(v) || v < 0 || v > kSizeMax || std::floor(v) != v)
        return false;
    *out = static_cast<uint64_t>(v);
    return true;
}

/* A hex digit of either case: the text becomes a file name below "blobs", so nothing else may be in it. */
bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/* A digest text "<alg>:<hex>" with a known algorithm and hex digits of its exact length. */
bool parseDigest(const char *text, qmc::DigestAlg *alg, const char **hex)
{
    if (!text)
        return false;
    size_t len = strnlen(text, kDigestTextMax + 1);
    if (len > kDigestTextMax)
        return false;
    const char *colon = static_cast<const char *>(memchr(text, ':', len));
    if (!colon || !qmc::digestAlgFromName(text, static_cast<size_t>(colon - text), alg))
        return false;
    const char *h = colon + 1;
    size_t hexLen = len - static_cast<size_t>(h - text);
    if (hexLen != 2 * qmc::digestSize(*alg))
        return false;
    for (size_t i = 0; i < hexLen; i++) {
        if (!isHexDigit(h[i]))
            return false;
    }
    *hex = h;
    return true;
}

/* Checks one content file against its descriptor: a regular file whose size equals `size` and whose
 * hash equals `digest`, both taken from one descriptor. With `keep`, the bytes (at most the JSON cap)
 * are returned for parsing. */
bool verifyContent(const char *path, const cJSON *digest, const cJSON *size, std::string *keep)
{
    qmc::DigestAlg alg;
    const char *hex;
    uint64_t want;
    if (!cJSON_IsString(digest) || !parseDigest(digest->valuestring, &alg, &hex))
        return false;
    if (!sizeValue(size, &want))
        return false;
    if (keep && want > kJsonFileMax)
        return false;

    QlFd fd;
    struct stat st;
    if (openRegular(path, fd, st) != Open::Ok || static_cast<uint64_t>(st.st_size) != want)
        return false;

    qmc::Digest d(alg);
    char buf[kReadChunk];
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        total += static_cast<uint64_t>(n);
        if (total > want || !d.update(buf, static_cast<size_t>(n)))
            return false;
        if (keep)
            keep->append(buf, static_cast<size_t>(n));
    }
    uint8_t sum[64];
    return total == want && d.finish(sum) && qmc::sumMatchesHex(sum, qmc::digestSize(alg), hex);
}

/* Layer files already checked in this parse, by path and descriptor size: an index may name the same
 * layer from many entries, and each distinct one is hashed once. */
using VerifiedLayers = std::set<std::string>;

std::string layerKey(const QMC_IMAGE_MANIFEST_LAYERS &layer)
{
    uint64_t size;
    return std::string(layer.layerFileName) + '\0' + (sizeValue(layer.size, &size) ? std::to_string(size) : "?");
}

/* Checks the files of the first `count` layers that this parse has not checked yet. Layer files are
 * the bulk of a layout's bytes, so they are hashed on several threads, unless together they are too
 * small to pay for starting them; every one is checked whatever the others give. */
bool verifyLayers(const QMC_IMAGE_MANIFEST_LAYERS *layers, int count, VerifiedLayers &verified)
{
    std::vector<const QMC_IMAGE_MANIFEST_LAYERS *> todo;
    std::set<std::string> queued;
    uint64_t todoBytes = 0; /* as the descriptors give them (a wrong one fails its check), up to the limit */
    for (int i = 0; i < count; i++) {
        std::string key = layerKey(layers[i]);
        if (verified.count(key) || !queued.insert(key).second)
            continue;
        todo.push_back(&layers[i]);
        uint64_t size;
        if (todoBytes < qmc::kThreadedDigestMin && sizeValue(layers[i].size, &size))
            todoBytes += size;
    }
    int todoCount = static_cast<int>(todo.size());
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        for (int i = next++; i < todoCount; i = next++) {
            if (!verifyContent(todo[i]->layerFileName, todo[i]->digest, todo[i]->size, nullptr))
                ok = false;
        }
    };
    unsigned threads = std::min({std::max(1u, std::thread::hardware_concurrency()), kVerifyThreads,
                                 static_cast<unsigned>(std::max(todoCount, 1))});
    if (todoBytes < qmc::kThreadedDigestMin)
        threads = 1;
    qmc::runOnThreads(threads - 1, work);
    if (ok)
        verified.insert(queued.begin(), queued.end());
    return ok;
}

bool oneOf(const cJSON *item, const char *const *list, size_t n)
{
    if (!cJSON_IsString(item))
        return false;
    for (size_t i = 0; i < n; i++) {
        if (strEqual(item->valuestring, list[i]))
            return true;
    }
    return false;
}

/* "schemaVersion" must be a number equal to 2 once its fraction is dropped. */
bool validateJsonSchemaVersion(const cJSON *item)
{
    return cJSON_IsNumber(item) && std::isfinite(item->valuedouble) && std::trunc(item->valuedouble) == 2.0;
}

STATUS qmcImageParseLayout(OCI_IMAGE *image)
{
    char path[QMC_IMAGE_PATH_MAX];
    if (composeFileName(path, sizeof path, image->ociPath, OCILAYOUTJSON, nullptr) != OK)
        return ERROR;
    QlCJson tree;
    Open r = loadJsonFile(path, tree);
    if (r == Open::NotAccessible)
        return qlFail(QMC_ERR_OCI_LAYOUT_NOT_FOUND);
    const cJSON *version = r == Open::Ok ? cJSON_GetObjectItemCaseSensitive(tree.get(), QMC_LAYOUT_VERSION_KEY) : nullptr;
    if (!cJSON_IsString(version) || !strEqual(version->valuestring, QMC_LAYOUT_VERSION))
        return qlFail(QMC_ERR_OCI_LAYOUT_INVALID);
    return OK;
}

/* The hex part of a diff id "<alg>:<hex>": an algorithm name of six characters, sha256 with 64
 * characters after the ':' or sha512 with 128. The characters themselves are not checked here; a
 * layer is compared with its diff id when it is extracted. */
const char *diffIdHex(const char *text)
{
    size_t len = strnlen(text, kStrEqualMax);
    const char *colon = strchr(text, ':');
    qmc::DigestAlg alg;
    if (len == 0 || len > kDiffIdTextMax || colon != text + 6 || !qmc::digestAlgFromName(text, 6, &alg))
        return nullptr;
    if (len - 7 != 2 * qmc::digestSize(alg))
        return nullptr;
    return colon + 1;
}

STATUS qmcImageParseImageConfigRootfs(QMC_IMAGE_CFG_ROOTFS *rootfs, const cJSON *rootfsJson)
{
    const cJSON *ids = cJSON_GetObjectItemCaseSensitive(rootfsJson, "diff_ids");
    int count = cJSON_GetArraySize(ids);
    if (!cJSON_IsArray(ids) || count <= 0)
        return qlFail(QMC_ERR_IMAGE_CONFIG_INVALID);
    rootfs->diffId = static_cast<const char **>(calloc(static_cast<size_t>(count), sizeof(char *)));
    if (!rootfs->diffId)
        return qlFail(ENOMEM);
    rootfs->diffIdCount = static_cast<uint32_t>(count);

    uint32_t i = 0;
    const cJSON *id;
    cJSON_ArrayForEach(id, ids) {
        const char *hex = cJSON_IsString(id) ? diffIdHex(id->valuestring) : nullptr;
        if (!hex)
            return qlFail(QMC_ERR_IMAGE_CONFIG_INVALID);
        rootfs->diffId[i++] = hex;
    }

    /* Chain id: c0 = H(h0), ci = H(c(i-1) bytes || hi), over the hex texts without algorithm. */
    for (i = 0; i < rootfs->diffIdCount; i++) {
        qmc::Digest d(qmc::DigestAlg::Sha256);
        if (i > 0 && !d.update(rootfs->chainId, QMC_CHAIN_ID_LEN))
            return qlFail(EIO);
        if (!d.update(rootfs->diffId[i], strlen(rootfs->diffId[i])) || !d.finish(rootfs->chainId))
            return qlFail(EIO);
    }
    return OK;
}

STATUS qmcImageParseImageConfig(QMC_IMAGE_CONFIG *config, const std::string &text)
{
    config->imageConfigJson = cJSON_ParseWithLength(text.data(), text.size());
    if (!config->imageConfigJson)
        return qlFail(QMC_ERR_IMAGE_CONFIG_INVALID);
    config->architecture = cJSON_GetObjectItemCaseSensitive(config->imageConfigJson, "architecture");
    config->os = cJSON_GetObjectItemCaseSensitive(config->imageConfigJson, "os");
    const cJSON *rootfs = cJSON_GetObjectItemCaseSensitive(config->imageConfigJson, "rootfs");
    if (!config->architecture || !config->os || !rootfs)
        return qlFail(QMC_ERR_IMAGE_CONFIG_INVALID);
    return qmcImageParseImageConfigRootfs(&config->imageCfgRootfs, rootfs);
}

STATUS qmcImageParseManifestConfig(OCI_IMAGE *image, QMC_IMAGE_MANIFEST *manifest)
{
    QMC_IMAGE_MANIFEST_CONFIG *cfg = &manifest->manifestConfig;
    const cJSON *config = cJSON_GetObjectItemCaseSensitive(manifest->manifestJson, "config");
    if (!config)
        return qlFail(QMC_ERR_MANIFEST_INVALID);
    cfg->mediaType = cJSON_GetObjectItemCaseSensitive(config, "mediaType");
    cfg->digest = cJSON_GetObjectItemCaseSensitive(config, "digest");
    cfg->size = cJSON_GetObjectItemCaseSensitive(config, "size");
    if (!cJSON_IsString(cfg->mediaType) || !strEqual(cfg->mediaType->valuestring, QMC_MT_OCI_CONFIG) || !cfg->digest)
        return qlFail(QMC_ERR_MANIFEST_INVALID);
    if (composeFileName(cfg->configFileName, sizeof cfg->configFileName, image->ociPath, CONFIGJSON, cfg->digest) != OK)
        return ERROR;
    std::string text;
    if (!verifyContent(cfg->configFileName, cfg->digest, cfg->size, &text))
        return qlFail(QMC_ERR_MANIFEST_INVALID);
    return qmcImageParseImageConfig(&cfg->imageConfig, text);
}

STATUS qmcImageParseManifestLayers(OCI_IMAGE *image, QMC_IMAGE_MANIFEST *manifest, VerifiedLayers &verified)
{
    const cJSON *layers = cJSON_GetObjectItemCaseSensitive(manifest->manifestJson, "layers");
    int count = cJSON_GetArraySize(layers);
    if (!cJSON_IsArray(layers) || count <= 0)
        return qlFail(QMC_ERR_MANIFEST_INVALID);
    manifest->manifestLayers =
        static_cast<QMC_IMAGE_MANIFEST_LAYERS *>(calloc(static_cast<size_t>(count), sizeof(QMC_IMAGE_MANIFEST_LAYERS)));
    if (!manifest->manifestLayers)
        return qlFail(ENOMEM);
    manifest->manifestLayersCount = count;

    /* Entries and paths first, in order; the files are then checked, all of those before a
     * failing entry, so the first failure in manifest order decides the error. */
    int i = 0, bad = count, badErr = 0;
    const cJSON *entry;
    cJSON_ArrayForEach(entry, layers) {
        QMC_IMAGE_MANIFEST_LAYERS *layer = &manifest->manifestLayers[i];
        layer->mediaType = cJSON_GetObjectItemCaseSensitive(entry, "mediaType");
        layer->digest = cJSON_GetObjectItemCaseSensitive(entry, "digest");
        layer->size = cJSON_GetObjectItemCaseSensitive(entry, "size");
        if (!oneOf(layer->mediaType, kLayerTypes, std::size(kLayerTypes)) || !layer->digest || !layer->size) {
            badErr = QMC_ERR_MANIFEST_INVALID;
        } else if (composeFileName(layer->layerFileName, sizeof layer->layerFileName, image->ociPath, LAYERJSON,
                                   layer->digest) != OK) {
            badErr = errnoGet();
        } else {
            i++;
            continue;
        }
        bad = i;
        break;
    }
    if (!verifyLayers(manifest->manifestLayers, bad, verified))
        return qlFail(QMC_ERR_MANIFEST_INVALID);
    if (bad < count)
        return qlFail(badErr);
    return OK;
}

STATUS qmcImageParseManifest(OCI_IMAGE *image, QMC_IMAGE_MANIFEST *manifest, const std::string &text,
                             VerifiedLayers &verified)
{
    manifest->manifestJson = cJSON_ParseWithLength(text.data(), text.size());
    if (!manifest->manifestJson)
        return qlFail(QMC_ERR_MANIFEST_INVALID);
    manifest->schemaVersion = cJSON_GetObjectItemCaseSensitive(manifest->manifestJson, "schemaVersion");
    if (!validateJsonSchemaVersion(manifest->schemaVersion))
        return qlFail(QMC_ERR_MANIFEST_INVALID);
    if (qmcImageParseManifestConfig(image, manifest) != OK)
        return ERROR;
    return qmcImageParseManifestLayers(image, manifest, verified);
}

STATUS qmcImageParseIndexEntry(OCI_IMAGE *image, QMC_IMAGE_MANIFEST *manifest, const cJSON *entry,
                               VerifiedLayers &verified)
{
    manifest->mediaType = cJSON_GetObjectItemCaseSensitive(entry, "mediaType");
    manifest->size = cJSON_GetObjectItemCaseSensitive(entry, "size");
    manifest->digest = cJSON_GetObjectItemCaseSensitive(entry, "digest");
    if (!manifest->size || !manifest->digest || !oneOf(manifest->mediaType, kDescriptorTypes, std::size(kDescriptorTypes)))
        return qlFail(QMC_ERR_INDEX_INVALID);
    if (composeFileName(manifest->manifestFileName, sizeof manifest->manifestFileName, image->ociPath, MANIFESTJSON,
                        manifest->digest) != OK)
        return ERROR;
    std::string text;
    if (!verifyContent(manifest->manifestFileName, manifest->digest, manifest->size, &text))
        return qlFail(QMC_ERR_INDEX_INVALID);
    manifest->annotations = cJSON_GetObjectItemCaseSensitive(entry, "annotations");
    const cJSON *platform = cJSON_GetObjectItemCaseSensitive(entry, "platform");
    manifest->architecture = cJSON_GetObjectItemCaseSensitive(platform, "architecture");
    manifest->os = cJSON_GetObjectItemCaseSensitive(platform, "os");
    return qmcImageParseManifest(image, manifest, text, verified);
}

void freeManifests(OCI_IMAGE *image)
{
    for (int i = 0; image->manifests && i < image->manifestsCount; i++) {
        QMC_IMAGE_MANIFEST *m = &image->manifests[i];
        cJSON_Delete(m->manifestJson);
        cJSON_Delete(m->manifestConfig.imageConfig.imageConfigJson);
        free(m->manifestConfig.imageConfig.imageCfgRootfs.diffId);
        free(m->manifestLayers);
    }
    free(image->manifests);
    image->manifests = nullptr;
    image->manifestsCount = 0;
    image->manifestsIndex = -1;
}

STATUS qmcImageParseManifests(OCI_IMAGE *image, const cJSON *manifests, int count)
{
    image->manifests = static_cast<QMC_IMAGE_MANIFEST *>(calloc(static_cast<size_t>(count), sizeof(QMC_IMAGE_MANIFEST)));
    if (!image->manifests)
        return qlFail(ENOMEM);
    image->manifestsCount = count;
    VerifiedLayers verified;
    int i = 0;
    const cJSON *entry;
    cJSON_ArrayForEach(entry, manifests) {
        if (qmcImageParseIndexEntry(image, &image->manifests[i++], entry, verified) != OK) {
            QlErrnoKeep keep;
            freeManifests(image);
            return ERROR;
        }
    }
    return OK;
}

STATUS qmcImageParseIndex(OCI_IMAGE *image)
{
    if (composeFileName(image->indexFileName, sizeof image->indexFileName, image->ociPath, INDEXJSON, nullptr) != OK)
        return ERROR;
    QlCJson tree;
    Open r = loadJsonFile(image->indexFileName, tree);
    if (r == Open::NotAccessible)
        return qlFail(QMC_ERR_INDEX_NOT_FOUND);
    if (r != Open::Ok)
        return qlFail(QMC_ERR_INDEX_INVALID);
    cJSON *version = cJSON_GetObjectItemCaseSensitive(tree.get(), "schemaVersion");
    const cJSON *manifests = cJSON_GetObjectItemCaseSensitive(tree.get(), "manifests");
    int count = cJSON_GetArraySize(manifests);
    if (!validateJsonSchemaVersion(version) || !cJSON_IsArray(manifests) || count <= 0)
        return qlFail(QMC_ERR_INDEX_INVALID);
    image->schemaVersion = version;
    image->rootIndexJson = tree.release();
    return qmcImageParseManifests(image, manifests, count);
}

/* An entry matches "latest" unless it names another tag; any other tag must be named exactly. */
bool tagMatches(const QMC_IMAGE_MANIFEST *m, const char *tag)
{
    const cJSON *ref = cJSON_GetObjectItemCaseSensitive(m->annotations, kRefNameAnnotation);
    bool named = cJSON_IsString(ref);
    if (strEqual(tag, kDefaultTagLatest))
        return !named || strEqual(ref->valuestring, kDefaultTagLatest);
    return named && strEqual(ref->valuestring, tag);
}

bool textMatches(const cJSON *item, const char *want)
{
    return cJSON_IsString(item) && strEqual(item->valuestring, want);
}

} // namespace

extern "C" {

int strEqual(const char *a, const char *b)
{
    size_t la = strnlen(a, kStrEqualMax);
    size_t lb = strnlen(b, kStrEqualMax);
    return la == lb && memcmp(a, b, la) == 0;
}

STATUS composeFileName(char *buf, size_t bufLen, const char *ociPath, JSON_FILE_TYPE type, const cJSON *digest)
{
    if (!buf || !ociPath || bufLen == 0)
        return qlFail(EINVAL);
    std::string path(ociPath);
    path += '/';
    switch (type) {
    case OCILAYOUTJSON:
        path += QMC_LAYOUT_FILE;
        break;
    case INDEXJSON:
        path += QMC_LAYOUT_INDEX;
        break;
    case LAYERJSON:
    case MANIFESTJSON:
    case CONFIGJSON: {
        if (!cJSON_IsString(digest))
            return qlFail(QMC_ENAMETOOLONG);
        const char *d = digest->valuestring;
        const char *colon = d[0] ? strchr(d + 1, ':') : nullptr;
        if (d[0] == ':' || !colon)
            return qlFail(EINVAL);
        path += QMC_LAYOUT_BLOBS "/";
        path.append(d, static_cast<size_t>(colon - d));
        path += '/';
        path += colon + 1;
        break;
    }
    default:
        return qlFail(EINVAL);
    }
    if (path.size() >= bufLen || path.size() >= QMC_IMAGE_PATH_MAX)
        return qlFail(QMC_ENAMETOOLONG);
    memcpy(buf, path.c_str(), path.size() + 1);
    return OK;
}

OCI_IMAGE *qmcImageInfoCreate(void)
{
    auto *image = static_cast<OCI_IMAGE *>(calloc(1, sizeof(OCI_IMAGE)));
    if (!image) {
        errnoSet(ENOMEM);
        return nullptr;
    }
    image->manifestsIndex = -1;
    return image;
}

STATUS qmcImageParse(OCI_IMAGE *image)
try {
    if (!image || !image->ociPath)
        return qlFail(EINVAL);
    if (qmcImageParseLayout(image) != OK)
        return ERROR;
    return qmcImageParseIndex(image);
} catch (...) {
    /* what was parsed goes with the image, which the caller releases */
    return qmc::failFromException(ERROR);
}

int qmcImageFindManifest(OCI_IMAGE *image, const char *os, const char *arch, const char *tag)
{
    if (!image || !os || !arch || !tag) {
        errnoSet(EINVAL);
        return -1;
    }
    for (int i = 0; i < image->manifestsCount; i++) {
        const QMC_IMAGE_MANIFEST *m = &image->manifests[i];
        const QMC_IMAGE_CONFIG *cfg = &m->manifestConfig.imageConfig;
        if (!tagMatches(m, tag))
            continue;
        if ((m->os && !textMatches(m->os, os)) || (m->architecture && !textMatches(m->architecture, arch)))
            continue;
        if (!textMatches(cfg->os, os) || !textMatches(cfg->architecture, arch))
            continue;
        image->manifestsIndex = i;
        return i;
    }
    errnoSet(QMC_ERR_INDEX_INVALID);
    return -1;
}

void qmcImageInfoDelete(OCI_IMAGE *image)
{
    if (!image)
        return;
    freeManifests(image);
    cJSON_Delete(image->rootIndexJson);
    free(image);
}

} // extern "C"
