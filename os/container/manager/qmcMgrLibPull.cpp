/* qmcMgrLibPull: the image pull of the manager's core module - the tag resolved to a manifest (the
 * quilmar/amd64 entry of a manifest list or OCI index), the configuration and layer blobs checked
 * against their SHA-256 digests, and the OCI image layout written into the image store - plus the two
 * read-only registry queries and the function table with its load-time initialiser.
 *
 * The pull names its files relative to the current directory. It builds the new layout in a fresh
 * directory beside the image's directory and swaps it in only when everything is stored and checked,
 * so a failed pull never costs the image an earlier pull left there. A pull holds a lock on its work
 * directory while it runs; the next pull of the image removes the work directories nobody holds,
 * which dead pulls left.
 *
 * Also built into the kernel object: no exceptions, no RTTI, nothing from the C++ runtime library. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>
#include <openssl/evp.h>

#include "qlGuard.h"
#include "qmcImageStore.h"
#include "qmcMgrLibPullP.h"

namespace {

/* Name of the manifest (or manifest list) as downloaded, before it moves into the blobs. */
constexpr char DOWNLOAD_IMAGE_MANIFEST_NAME[] = "manifest.json";

constexpr size_t kPathMax = 1024;
constexpr size_t kHeaderValueMax = 256;
constexpr size_t kSha256HexLen = 64;
constexpr size_t kReadChunk = 4096;
constexpr size_t kQueryClearMax = 8192;
/* Buffer of the stream that reads a big file back for its digest. */
constexpr size_t kStreamBuffer = 512 * 1024;

/* Largest manifest or manifest list accepted; a registry streaming more is cut off. */
constexpr long long kManifestMaxSize = 4LL * 1024 * 1024;

/* ---- owners (the Quilmar layer's guards: plain destructors only) ------------------------------- */

using JsonRef = QlOwner<json_t, json_decref>;
using MallocRef = QlMalloced<void>;
using FileRef = QlOwner<FILE, fclose>;
using DigestCtxRef = QlOwner<EVP_MD_CTX, EVP_MD_CTX_free>;
using DirRef = QlOwner<DIR, closedir>;

constexpr char kSha256Prefix[] = "sha256:";

/* A digest the pull may put into a URL or a file name: "sha256:" and exactly 64 lower-case hex
 * characters. Anything else could name another path of the registry or of the store. */
bool digestValid(const char *digest)
{
    if (strncmp(digest, kSha256Prefix, sizeof(kSha256Prefix) - 1) != 0)
        return false;
    const char *hex = digest + sizeof(kSha256Prefix) - 1;
    size_t n = 0;
    for (; hex[n] != '\0'; n++) {
        if (!((hex[n] >= '0' && hex[n] <= '9') || (hex[n] >= 'a' && hex[n] <= 'f')))
            return false;
    }
    return n == kSha256HexLen;
}

/* Loads a downloaded JSON file; a key named twice in one object is refused, because readers that
 * keep the first or the last of them would take the same file for different documents. */
json_t *jsonFileLoad(const char *name)
{
    return json_load_file(name, JSON_REJECT_DUPLICATES, nullptr);
}

bool isManifestListType(const char *type)
{
    return strcmp(type, QMC_MGR_MT_DOCKER_LIST) == 0 || strcmp(type, QMC_MT_OCI_INDEX) == 0;
}

bool isSchema1Type(const char *type)
{
    return strcmp(type, QMC_MGR_MT_DOCKER_V2S1) == 0 || strcmp(type, QMC_MGR_MT_DOCKER_V2S1_SIGNED) == 0;
}

/* An image name must be one path element: it becomes a directory of the image store. */
bool imageNameValid(const char *image)
{
    if (image[0] == '\0' || strcmp(image, ".") == 0 || strcmp(image, "..") == 0)
        return false;
    return strchr(image, '\\') == nullptr && strchr(image, '/') == nullptr;
}

/* GET url into the file name through the transfer module, the body bounded by limit bytes (a
 * registry cannot stream a manifest or blob without end) and the request by a deadline of seconds.
 * A failed transfer sets 0xe00001, except that an error status whose page passed the limit is
 * judged by its status: it fails as the digest check of such a page would, with 0xe00005. */
STATUS downloadToFile(struct RegistryCtxSt *ctx, const char *url, const char *name, HTTP_HEADER *header,
                      long long limit, long seconds)
{
    CURL_CTX *cc = ctx->curl_ctx;
    if (curlCtxFileNameSet(cc, name, strlen(name)) != OK || curlCtxDownloadLimitSet(cc, limit) != OK ||
        curlCtxTimeoutSet(cc, seconds) != OK)
        return qlFail(QMC_MGR_ERR_CURL);
    if (qmcMgrCurlGet(url, cc, header) == OK)
        return OK;
    long code = curlCtxHttpRespCodeGet(cc);
    if (curlCtxBodyOverLimitGet(cc) && code != 200) {
        qmcMgrErr("download of %s failed with response code %ld %s\n", name, code, httpResponseCodeStrGet(code));
        return qlFail(QMC_MGR_ERR_INTEGRITY);
    }
    return qlFail(QMC_MGR_ERR_CURL);
}

/* Deadline of a blob download: the in-memory deadline plus the time its declared size takes at the
 * floor rate, so a small blob dripping in cannot hold the pull for long and a big one has time. */
long blobTimeout(long long size)
{
    long long seconds = QMC_MGR_CURL_TIMEOUT_S + size / QMC_MGR_CURL_FLOOR_RATE;
    return seconds < QMC_MGR_CURL_TIMEOUT_MAX_S ? (long)seconds : QMC_MGR_CURL_TIMEOUT_MAX_S;
}

/* root, a '/' unless root already ends in '/' or '\\', and name, into out (kPathMax bytes); false
 * when it does not fit. */
bool storePathJoin(const char *root, const char *name, char *out)
{
    char *end = out + kPathMax;
    char *p = strendcpy(out, root, end);
    if (p == end)
        return false;
    if (p == out || (p[-1] != '/' && p[-1] != '\\'))
        p = strendcpy(p, "/", end);
    return p != end && strendcpy(p, name, end) != end;
}

/* The last element of a path (the text after its last '/'). */
const char *pathLastElement(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

/* The non-negative integer "size" of a descriptor, or -1. */
long long descriptorSize(json_t *descriptor)
{
    json_t *size = json_object_get(descriptor, "size");
    if (!json_is_integer(size) || json_integer_value(size) < 0)
        return -1;
    return json_integer_value(size);
}

} // namespace

extern "C" {

/* ---- digests ------------------------------------------------------------------------------------ */

/* Writes the SHA-256 of a file as 64 lower-case hex characters and a NUL into hex (65 bytes). */
STATUS qmcMgrFileSha256HexGet(const char *file_name, char *hex)
{
    /* Big files are read in big pieces underneath the 4096-byte chunks. The buffer is declared
     * before the file, so it outlives the fclose. */
    struct stat st;
    bool big = stat(file_name, &st) == 0 && st.st_size > (off_t)kStreamBuffer;
    MallocRef streamBuf(big ? malloc(kStreamBuffer) : nullptr);
    FileRef file(fopen(file_name, "rb"));
    if (file.get() == nullptr) {
        qmcMgrErr("fopen failed for file %s\n", file_name);
        return ERROR;
    }
    MallocRef chunk(malloc(kReadChunk));
    if (chunk.get() == nullptr) {
        qmcMgrErr("malloc failed\n");
        return ERROR;
    }
    if (streamBuf.get() != nullptr)
        setvbuf(file.get(), static_cast<char *>(streamBuf.get()), _IOFBF, kStreamBuffer);
    DigestCtxRef md(EVP_MD_CTX_new());
    if (md.get() == nullptr || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
        return ERROR;
    size_t n;
    while ((n = fread(chunk.get(), 1, kReadChunk, file.get())) > 0) {
        if (EVP_DigestUpdate(md.get(), chunk.get(), n) != 1)
            return ERROR;
    }
    if (ferror(file.get()))
        return ERROR;
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int sumLen = 0;
    if (EVP_DigestFinal_ex(md.get(), sum, &sumLen) != 1 || sumLen * 2 != kSha256HexLen)
        return ERROR;
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < sumLen; i++) {
        hex[2 * i] = digits[sum[i] >> 4];
        hex[2 * i + 1] = digits[sum[i] & 0xf];
    }
    hex[kSha256HexLen] = '\0';
    return OK;
}

/* Compares the file's SHA-256 with the expected 64 lower-case hex characters. */
STATUS qmcMgrFileSha256Check(const char *file_name, const char *expected_hex)
{
    char hex[kSha256HexLen + 1];
    if (qmcMgrFileSha256HexGet(file_name, hex) != OK)
        return ERROR;
    if (strcmp(hex, expected_hex) != 0) {
        if (_qmcMgrVerboseFlag)
            printf("integrity check failed for file %s, expected hash: %s, calculated hash: %s\n", file_name,
                   expected_hex, hex);
        return ERROR;
    }
    qmcMgrOut("integrity check passed for file %s\n", file_name);
    return OK;
}

/* Checks a file against a digest text "sha256:<hex>". The whole hex part must equal the file's 64
 * lower-case hex characters: a longer text must not pass on its first 64. */
STATUS qmcMgrFileDigestVerify(const char *file_name, const char *digest)
{
    const char *colon = strchr(digest, ':');
    if (colon == nullptr) {
        qmcMgrErr("digest format error\n");
        return ERROR;
    }
    char algorithm[16];
    size_t algLen = (size_t)(colon - digest);
    if (algLen >= sizeof(algorithm))
        algLen = sizeof(algorithm) - 1;
    memcpy(algorithm, digest, algLen);
    algorithm[algLen] = '\0';
    if ((size_t)(colon - digest) != algLen || strcmp(algorithm, "sha256") != 0) {
        qmcMgrErr("Not support %s digest verification\n", algorithm);
        return ERROR;
    }
    return qmcMgrFileSha256Check(file_name, colon + 1);
}

/* The hex part of a digest (the text after its ':'). The digest names a file below blobs/sha256 and
 * goes into a blob URL, so only the one form a SHA-256 digest has is taken. */
STATUS qmcMgrHashGetFromDigest(const char *digest, const char **hex)
{
    if (!digestValid(digest)) {
        qmcMgrErr("digest format error\n");
        return ERROR;
    }
    *hex = digest + sizeof(kSha256Prefix) - 1;
    return OK;
}

/* ---- OCI image layout writer ------------------------------------------------------------------- */

STATUS qmcMgrOCILayeroutFileCreate(void)
{
    JsonRef layout(json_object());
    if (layout.get() == nullptr || json_object_set_new(layout.get(), QMC_LAYOUT_VERSION_KEY, json_string(QMC_LAYOUT_VERSION)) != 0) {
        qmcMgrErr("json_object failed");
        return ERROR;
    }
    if (json_dump_file(layout.get(), QMC_LAYOUT_FILE, JSON_COMPACT) != 0) {
        qmcMgrErr("construct oci-layout file failed\n");
        return ERROR;
    }
    return OK;
}

STATUS qmcMgrOCIIndexFileCreate(void)
{
    struct stat st;
    if (stat(DOWNLOAD_IMAGE_MANIFEST_NAME, &st) != 0) {
        qmcMgrErr("manifest.json not exist\n");
        return ERROR;
    }
    char hex[kSha256HexLen + 1];
    if (qmcMgrFileSha256HexGet(DOWNLOAD_IMAGE_MANIFEST_NAME, hex) != OK)
        return ERROR;
    char digest[256];
    snprintf(digest, sizeof(digest), "sha256:%s", hex);

    JsonRef index(json_object());
    json_t *manifests = json_array();
    json_t *descriptor = json_object();
    bool built = index.get() != nullptr && manifests != nullptr && descriptor != nullptr;
    built = built && json_object_set_new(descriptor, "mediaType", json_string(QMC_MT_OCI_MANIFEST)) == 0;
    built = built && json_object_set_new(descriptor, "digest", json_string(digest)) == 0;
    built = built && json_object_set_new(descriptor, "size", json_integer((json_int_t)st.st_size)) == 0;
    built = built && json_object_set_new(index.get(), "schemaVersion", json_integer(2)) == 0;
    if (built && json_array_append_new(manifests, descriptor) == 0)
        descriptor = nullptr;
    else
        built = false;
    if (built && json_object_set_new(index.get(), "manifests", manifests) == 0)
        manifests = nullptr;
    else
        built = false;
    json_decref(descriptor);
    json_decref(manifests);
    if (!built) {
        qmcMgrErr("json_object failed");
        return ERROR;
    }
    if (json_dump_file(index.get(), QMC_LAYOUT_INDEX, JSON_COMPACT) != 0) {
        qmcMgrErr("construct index.json file failed\n");
        return ERROR;
    }
    char blob[kPathMax];
    snprintf(blob, sizeof(blob), QMC_LAYOUT_SHA256_BLOBS "/%s", hex);
    if (rename(DOWNLOAD_IMAGE_MANIFEST_NAME, blob) != 0) {
        qmcMgrErr("rename DOWNLOAD_IMAGE_MANIFEST_NAME failed\n");
        return ERROR;
    }
    return OK;
}

STATUS qmcMgrOCIImageTransform(struct RegistryCtxSt *ctx)
{
    MANIFEST_TYPE type = ctx->image_config.manifest_type;
    if (type != DOCKER_MANIFEST_V2S2 && type != OCI_IMAGE_MANIFEST_V1)
        return ERROR;
    if (qmcMgrOCILayeroutFileCreate() != OK)
        return ERROR;
    return qmcMgrOCIIndexFileCreate();
}

/* ---- manifests ----------------------------------------------------------------------------------- */

/* Records the kind of a manifest media type; OK only for the two kinds that are processed. */
STATUS qmcMgrManifestTypeSet(struct RegistryCtxSt *ctx, const char *media_type)
{
    MANIFEST_TYPE type = (MANIFEST_TYPE)0;
    if (strcmp(media_type, QMC_MT_OCI_MANIFEST) == 0)
        type = OCI_IMAGE_MANIFEST_V1;
    else if (strcmp(media_type, QMC_MGR_MT_DOCKER_V2S2) == 0)
        type = DOCKER_MANIFEST_V2S2;
    else if (isSchema1Type(media_type))
        type = DOCKER_MANIFEST_V2S1;
    ctx->image_config.manifest_type = type;
    if (type != OCI_IMAGE_MANIFEST_V1 && type != DOCKER_MANIFEST_V2S2) {
        qmcMgrErr("unsupported manifest type %s\n", media_type);
        return ERROR;
    }
    return OK;
}

/* Downloads one blob of a descriptor into blobs/sha256/<hex> and checks it. The body may not grow
 * past the descriptor's size. */
static STATUS qmcMgrBlobDownload(struct RegistryCtxSt *ctx, const char *digest, long long size)
{
    const char *hex = nullptr;
    if (qmcMgrHashGetFromDigest(digest, &hex) != OK)
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    char name[kPathMax];
    if ((size_t)snprintf(name, sizeof(name), QMC_LAYOUT_SHA256_BLOBS "/%s", hex) >= sizeof(name)) {
        qmcMgrErr("digest format error\n");
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    }
    char url[QMC_MGR_URL_MAX];
    qmcMgrEndpointBlobUrlGet(ctx, digest, url);
    if (downloadToFile(ctx, url, name, nullptr, size, blobTimeout(size)) != OK)
        return ERROR;
    if (qmcMgrFileDigestVerify(name, digest) != OK)
        return qlFail(QMC_MGR_ERR_INTEGRITY);
    return OK;
}

/* Downloads the configuration and every layer named by "manifest.json". */
STATUS qmcMgrManifestV2S2Process(struct RegistryCtxSt *ctx)
{
    JsonRef manifest(jsonFileLoad(DOWNLOAD_IMAGE_MANIFEST_NAME));
    if (manifest.get() == nullptr) {
        qmcMgrErr("json_load_file manifest %s failed\n", DOWNLOAD_IMAGE_MANIFEST_NAME);
        return qlFail(QMC_MGR_ERR_JSON_LOAD);
    }
    json_t *config = json_object_get(manifest.get(), "config");
    if (!json_is_object(config)) {
        qmcMgrErr("config is not an object\n");
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    }
    const char *configDigest = json_string_value(json_object_get(config, "digest"));
    if (configDigest == nullptr) {
        qmcMgrErr("digest not found\n");
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    }
    const char *configHex = nullptr;
    if (qmcMgrHashGetFromDigest(configDigest, &configHex) != OK)
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    long long configSize = descriptorSize(config);
    if (configSize < 0) {
        qmcMgrErr("size not found\n");
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    }
    if (qmcMgrBlobDownload(ctx, configDigest, configSize) != OK)
        return ERROR;

    json_t *layers = json_object_get(manifest.get(), "layers");
    if (!json_is_array(layers)) {
        qmcMgrErr("fsLayers is not an array\n");
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    }
    int count = (int)json_array_size(layers);
    qmcMgrOut("Number of layers: %d\n", count);
    for (int i = 0; i < count; i++) {
        json_t *layer = json_array_get(layers, (size_t)i);
        if (!json_is_object(layer)) {
            qmcMgrErr("layer %d is not an object\n", i);
            return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
        }
        const char *digest = json_string_value(json_object_get(layer, "digest"));
        if (digest == nullptr) {
            qmcMgrErr("digest %d is not a string\n", i);
            return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
        }
        const char *hex = nullptr;
        if (qmcMgrHashGetFromDigest(digest, &hex) != OK)
            return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
        long long size = descriptorSize(layer);
        if (size < 0) {
            qmcMgrErr("size %d not found\n", i);
            return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
        }
        qmcMgrOut("Layer %d, downloading %s\n", i, digest);
        if (qmcMgrBlobDownload(ctx, digest, size) != OK)
            return ERROR;
    }
    return OK;
}

/* Processes the manifest in "manifest.json", of the given media type and digest. */
STATUS qmcMgrManifestProcess(struct RegistryCtxSt *ctx, const char *media_type, const char *digest)
{
    if (qmcMgrManifestTypeSet(ctx, media_type) != OK)
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    if (qmcMgrFileDigestVerify(DOWNLOAD_IMAGE_MANIFEST_NAME, digest) != OK)
        return qlFail(QMC_MGR_ERR_INTEGRITY);
    return qmcMgrManifestV2S2Process(ctx);
}

/* Selects the quilmar/amd64 entry of the manifest list in "manifest.json", fetches its manifest by
 * digest over the list and processes it. */
STATUS qmcMgrManifestListProcess(struct RegistryCtxSt *ctx)
{
    JsonRef list(jsonFileLoad(DOWNLOAD_IMAGE_MANIFEST_NAME));
    if (list.get() == nullptr) {
        qmcMgrErr("json_load_file manifest list %s failed\n", DOWNLOAD_IMAGE_MANIFEST_NAME);
        return qlFail(QMC_MGR_ERR_JSON_LOAD);
    }
    json_t *manifests = json_object_get(list.get(), "manifests");
    if (!json_is_array(manifests)) {
        qmcMgrErr("manifest_list is not an array\n");
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    }
    json_t *selected = nullptr;
    for (size_t i = 0; i < json_array_size(manifests) && selected == nullptr; i++) {
        json_t *entry = json_array_get(manifests, i);
        json_t *platform = json_object_get(entry, "platform");
        if (!json_is_object(platform)) {
            qmcMgrErr("platform not found\n");
            return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
        }
        const char *os = json_string_value(json_object_get(platform, "os"));
        if (os == nullptr) {
            qmcMgrErr("os not found\n");
            return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
        }
        const char *arch = json_string_value(json_object_get(platform, "architecture"));
        if (arch == nullptr) {
            qmcMgrErr("architecture not found\n");
            return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
        }
        if (strcmp(os, QMC_PLATFORM_OS) == 0 && strcmp(arch, QMC_PLATFORM_ARCH) == 0)
            selected = entry;
    }
    if (selected == nullptr) {
        qmcMgrErr("no image found for os %s and arch %s\n", QMC_PLATFORM_OS, QMC_PLATFORM_ARCH);
        return qlFail(QMC_MGR_ERR_PLATFORM_NOT_FOUND);
    }
    if (!json_is_object(selected)) {
        qmcMgrErr("manifest is not an object\n");
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    }
    const char *digest = json_string_value(json_object_get(selected, "digest"));
    if (digest == nullptr) {
        qmcMgrErr("digest not found\n");
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    }
    const char *mediaType = json_string_value(json_object_get(selected, "mediaType"));
    if (mediaType == nullptr) {
        qmcMgrErr("media_type not found\n");
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    }
    if (!digestValid(digest)) {
        qmcMgrErr("digest format error\n");
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    }
    char url[QMC_MGR_URL_MAX];
    qmcMgrEndpointManifestUrlGet(ctx, digest, url);
    if (downloadToFile(ctx, url, DOWNLOAD_IMAGE_MANIFEST_NAME, ctx->extra_http_header, kManifestMaxSize, QMC_MGR_CURL_TIMEOUT_S) != OK)
        return ERROR;
    return qmcMgrManifestProcess(ctx, mediaType, digest);
}

/* One pull attempt into the current directory: authenticate, resolve the tag, fetch everything. */
STATUS qmcImagePullInternal(struct RegistryCtxSt *ctx)
{
    if (qmcMgrRegistryAuthenticate(ctx) != OK)
        return ERROR;
    char url[QMC_MGR_URL_MAX];
    qmcMgrEndpointManifestUrlGet(ctx, ctx->tag, url);
    if (qmcMgrCurlHead(url, ctx->curl_ctx, ctx->extra_http_header) != OK)
        return qlFail(QMC_MGR_ERR_CURL);
    long code = curlCtxHttpRespCodeGet(ctx->curl_ctx);
    if (code != 200) {
        qmcMgrErr("download manifest failed with response code %ld %s\n", code, httpResponseCodeStrGet(code));
        return qlFail(QMC_MGR_ERR_HTTP_RESPONSE);
    }
    /* A manifest the pull cannot take is a manifest failure, also where no step below sets a number. */
    char contentType[kHeaderValueMax];
    const char *headers = curlCtxRespHeaderGet(ctx->curl_ctx);
    if (httpHeaderValGet(headers, "content-type", contentType, sizeof(contentType)) != OK)
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    if (isSchema1Type(contentType)) {
        qmcMgrErr("Not support docker image Manifest Version 2, Schema 1\n");
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    }
    char digest[kHeaderValueMax];
    if (httpHeaderValGet(headers, "docker-content-digest", digest, sizeof(digest)) != OK)
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    if (downloadToFile(ctx, url, DOWNLOAD_IMAGE_MANIFEST_NAME, ctx->extra_http_header, kManifestMaxSize, QMC_MGR_CURL_TIMEOUT_S) != OK)
        return ERROR;

    STATUS status;
    if (isManifestListType(contentType)) {
        if (qmcMgrFileDigestVerify(DOWNLOAD_IMAGE_MANIFEST_NAME, digest) != OK)
            return qlFail(QMC_MGR_ERR_INTEGRITY);
        status = qmcMgrManifestListProcess(ctx);
    } else {
        status = qmcMgrManifestProcess(ctx, contentType, digest);
    }
    if (status != OK) {
        qmcMgrErr("manifest processing error\n");
        return ERROR;
    }
    return OK;
}

/* ---- image store --------------------------------------------------------------------------------- */

/* Builds the store root and the image's directory path from QMC_IMAGE_PATH; OK or 0xe00008. */
STATUS qmcMgrImageStorePathGet(struct RegistryCtxSt *ctx, char *root, char *path)
{
    size_t len = 0;
    if (getgenv_s(&len, root, kPathMax, "QMC_IMAGE_PATH") != 0) {
        if (len >= kPathMax) {
            qmcMgrErr("path is too long\n");
            return qlFail(QMC_MGR_ERR_INVALID_ARG);
        }
        len = 0;
    }
    if (len == 0 || root[0] == '\0')
        strendcpy(root, QMC_IMAGE_STORE, root + kPathMax);
    if (!storePathJoin(root, ctx->image, path)) {
        qmcMgrErr("path is too long\n");
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    return OK;
}

STATUS qmcMgrImageInfoInit(struct RegistryCtxSt *ctx, const char *path, IMAGE_INFO *info)
{
    if (strlen(ctx->image) >= sizeof(info->image_name) || strlen(ctx->tag) >= sizeof(info->image_tag) ||
        strlen(path) >= sizeof(info->image_path)) {
        qmcMgrErr("init for image_info failed\n");
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    strcpy(info->image_name, ctx->image);
    strcpy(info->image_tag, ctx->tag);
    strcpy(info->image_path, path);
    return OK;
}

} // extern "C"

namespace {

/* mkdtemp's part of a work directory name. */
constexpr char kWorkDirSuffix[] = "XXXXXX";
constexpr size_t kWorkDirSuffixLen = sizeof(kWorkDirSuffix) - 1;
/* Added to a work directory's name to name the earlier layout a publish without exchange moved
 * aside. */
constexpr char kAsideSuffix[] = ".old";

/* A pull owns its work directory through an exclusive lock on it, which ends with the process: a
 * work directory that can be locked belongs to no live pull. */
bool workDirLock(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

/* True for a name mkdtemp makes from prefix and kWorkDirSuffix, followed by tail. */
bool workDirNameMatches(const char *name, const char *prefix, size_t prefixLen, const char *tail)
{
    size_t tailLen = strlen(tail);
    if (strncmp(name, prefix, prefixLen) != 0 || strlen(name + prefixLen) != kWorkDirSuffixLen + tailLen ||
        strcmp(name + prefixLen + kWorkDirSuffixLen, tail) != 0)
        return false;
    for (const char *p = name + prefixLen; p < name + prefixLen + kWorkDirSuffixLen; p++) {
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')))
            return false;
    }
    return true;
}

/* An earlier layout that a publish without exchange moved aside is still there only when its pull
 * died within the publish (which holds the directory's lock, as the caller does): it goes back in
 * place when the image's directory is missing, and is removed when the new one made it. */
void asideLayoutRecover(int dirFd, const char *asideName, const char *image)
{
    struct stat st;
    if (fstatat(dirFd, asideName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return;
    if (fstatat(dirFd, image, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        qmcMgrOut("Restoring %s from %s left by an interrupted pull\n", image, asideName);
        if (renameat(dirFd, asideName, dirFd, image) != 0)
            qmcMgrErr("failed to restore directory %s\n", image);
        return;
    }
    qmcMgrOut("Removing %s left by an earlier pull\n", asideName);
    xdeleteAt(dirFd, asideName);
}

/* Removes, from the open directory dirFd, the work directories named prefix + six characters that
 * no live pull holds, and recovers the earlier layouts interrupted publishes left aside. Links and
 * files of such names are left alone. */
void staleWorkDirsRemove(int dirFd, const char *prefix, const char *image)
{
    QlFd scanFd(dup(dirFd));
    DirRef dir(scanFd.valid() ? fdopendir(scanFd.get()) : nullptr);
    if (!dir)
        return;
    scanFd.release();
    size_t prefixLen = strlen(prefix);
    struct dirent *entry;
    while ((entry = readdir(dir.get())) != nullptr) {
        if (workDirNameMatches(entry->d_name, prefix, prefixLen, kAsideSuffix)) {
            asideLayoutRecover(dirFd, entry->d_name, image);
            continue;
        }
        if (!workDirNameMatches(entry->d_name, prefix, prefixLen, ""))
            continue;
        QlFd work(openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (work.get() < 0 || !workDirLock(work.get()))
            continue;
        qmcMgrOut("Removing %s left by an earlier pull\n", entry->d_name);
        xdeleteAt(dirFd, entry->d_name);
    }
}

/* Creates the directory that receives the new layout (workPath, kPathMax bytes) beside the image's
 * own directory path, in the directory that holds both (parent), with the parents it lacks, and
 * locks it (*lockFd). Work directories of dead pulls of the image are removed first. */
STATUS pullWorkDirCreate(struct RegistryCtxSt *ctx, const char *root, const char *path, char *parent,
                         char *workPath, int *lockFd)
{
    strendcpy(parent, path, parent + kPathMax);
    char *slash = strrchr(parent, '/');
    if (slash == nullptr)
        strendcpy(parent, ".", parent + kPathMax);
    else
        slash[slash == parent ? 1 : 0] = '\0';
    if (mkdirp(parent, 0700) != OK) {
        qmcMgrErr("failed to create directory %s\n", parent);
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    char work[kPathMax];
    if ((size_t)snprintf(work, sizeof(work), ".%s.pull-%s", ctx->image, kWorkDirSuffix) >= sizeof(work) ||
        !storePathJoin(root, work, workPath)) {
        qmcMgrErr("path is too long\n");
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    /* Creating a work directory and sweeping those of dead pulls exclude each other through a lock
     * on the directory that holds them: no sweep takes a directory made but not yet locked. */
    QlFd dir(open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || flock(dir.get(), LOCK_EX) != 0) {
        qmcMgrErr("failed to lock directory %s\n", parent);
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    char prefix[kPathMax];
    strendcpy(prefix, pathLastElement(workPath), prefix + kPathMax);
    prefix[strlen(prefix) - kWorkDirSuffixLen] = '\0';
    staleWorkDirsRemove(dir.get(), prefix, pathLastElement(path));
    if (mkdtemp(workPath) == nullptr) {
        qmcMgrErr("failed to create directory %s\n", workPath);
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    QlTree made(workPath);
    QlFd fd(open(workPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || !workDirLock(fd.get())) {
        qmcMgrErr("failed to lock directory %s\n", workPath);
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    made.release();
    *lockFd = fd.release();
    return OK;
}

/* Creates "blobs/sha256" in the current directory, empty: what an earlier attempt left is removed,
 * so only the blobs of the attempt that succeeds reach the layout. */
STATUS pullBlobsDirCreate(struct RegistryCtxSt *ctx)
{
    xdeleteSilent(QMC_LAYOUT_BLOBS);
    unlink(DOWNLOAD_IMAGE_MANIFEST_NAME);
    if (mkdir(QMC_LAYOUT_BLOBS, 0700) != 0) {
        qmcMgrErr("failed to create blobs directory for image %s\n", ctx->image);
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    if (mkdir(QMC_LAYOUT_SHA256_BLOBS, 0700) != 0) {
        qmcMgrErr("failed to create blobs/sha256 directory for image %s\n", ctx->image);
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    return OK;
}

/* Publish on a file system without exchange: the earlier layout moves aside to work + kAsideSuffix,
 * the new one takes its name, and the earlier one goes; a failed second rename moves it back. The
 * pair runs under the lock of the directory that the sweep of the next pull takes, so the image's
 * name is missing only between the two renames, and only a pull that died there leaves a layout
 * aside, which the next pull of the image puts back. */
STATUS pullPublishByRenames(const char *work, const char *name)
{
    char aside[kPathMax];
    if ((size_t)snprintf(aside, sizeof(aside), "%s%s", work, kAsideSuffix) >= sizeof(aside))
        return ERROR;
    QlFd dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || flock(dir.get(), LOCK_EX) != 0)
        return ERROR;
    bool moved = rename(name, aside) == 0;
    if (!moved && errno != ENOENT)
        return ERROR;
    if (rename(work, name) != 0) {
        if (moved && rename(aside, name) != 0)
            qmcMgrErr("failed to restore directory %s from %s\n", name, aside);
        return ERROR;
    }
    if (moved)
        xdeleteSilent(aside);
    return OK;
}

/* Replaces the image directory (name, relative to the current directory, the store root) by the
 * finished layout in work; the earlier layout, if any, is removed only after the swap, which is one
 * atomic exchange where the file system has it and a rename pair where it has not. */
STATUS pullPublish(const char *work, const char *name)
{
    if (renameat2(AT_FDCWD, work, AT_FDCWD, name, RENAME_EXCHANGE) == 0) {
        xdeleteSilent(work);
        return OK;
    }
    int err = errno;
    if (err == ENOENT && rename(work, name) == 0)
        return OK;
    if ((err == EINVAL || err == ENOSYS) && pullPublishByRenames(work, name) == OK)
        return OK;
    qmcMgrErr("failed to replace directory %s\n", name);
    return ERROR;
}

} // namespace

extern "C" {

STATUS qmcImagePull(REGISTRY_CTX registry_ctx, IMAGE_INFO *image_info)
{
    struct RegistryCtxSt *ctx = (struct RegistryCtxSt *)registry_ctx;
    if (ctx == nullptr || !imageNameValid(ctx->image)) {
        qmcMgrErr("Invalid argument\n");
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    char root[kPathMax];
    char path[kPathMax];
    if (qmcMgrImageStorePathGet(ctx, root, path) != OK)
        return ERROR;
    char parent[kPathMax];
    char workPath[kPathMax];
    int lockFd = -1;
    if (pullWorkDirCreate(ctx, root, path, parent, workPath, &lockFd) != OK)
        return ERROR;
    QlFd workLock(lockFd); /* held until the pull has ended */

    if (chdir(workPath) != 0) {
        /* Never entered: nothing may land in the caller's directory. End where a pull ends. */
        qmcMgrErr("failed to change directory to %s\n", workPath);
        int err = QMC_MGR_ERR_INVALID_ARG;
        xdeleteSilent(workPath);
        if (chdir(parent) != 0)
            qmcMgrErr("failed to change directory to %s\n", parent);
        return qlFail(err);
    }
    STATUS status = pullBlobsDirCreate(ctx);
    if (status == OK) {
        qmcMgrOut("Trying to pull %s from %s://%s/v2/\n", ctx->repository, ctx->transfer_protocol, ctx->registry);
        status = qmcImagePullInternal(ctx);
        /* A registry that speaks plain HTTP fails the TLS handshake: one more attempt over http,
         * when verification is off. */
        if (status != OK && curlCtxErrnoGet(ctx->curl_ctx) == CURLE_SSL_CONNECT_ERROR &&
            !curlCtxSecureGet(ctx->curl_ctx)) {
            strendcpy(ctx->transfer_protocol, "http", ctx->transfer_protocol + sizeof(ctx->transfer_protocol));
            qmcMgrOut("Trying to pull %s from %s://%s/v2/\n", ctx->repository, ctx->transfer_protocol,
                      ctx->registry);
            status = pullBlobsDirCreate(ctx);
            if (status == OK)
                status = qmcImagePullInternal(ctx);
        }
    }
    if (status == OK && qmcMgrOCIImageTransform(ctx) != OK) {
        qmcMgrErr("qmcMgrOCIImageTransform error\n");
        status = qlFail(QMC_MGR_ERR_OCI_TRANSFORM);
    }
    IMAGE_INFO info;
    if (status == OK && image_info != nullptr)
        status = qmcMgrImageInfoInit(ctx, path, &info);

    /* Back in the directory that holds the image's: both directories are named by their last
     * element from here on. */
    int err = errnoGet();
    const char *work = pathLastElement(workPath);
    if (chdir("../") != 0)
        qmcMgrErr("failed to change directory to %s\n", parent);
    if (status == OK && pullPublish(work, pathLastElement(path)) != OK) {
        status = ERROR;
        err = QMC_MGR_ERR_OCI_TRANSFORM;
    }
    if (status != OK) {
        xdeleteSilent(work);
        return qlFail(err);
    }
    if (image_info != nullptr)
        *image_info = info;
    qmcMgrOut("Pull Success: %s\n", path);
    return OK;
}

/* ---- registry queries ---------------------------------------------------------------------------- */

/* Copies text into the caller's buffer, cut to its length minus one. */
static void queryOutputCopy(char *out, size_t outLen, const char *text)
{
    size_t n = strlen(text);
    if (n > outLen - 1)
        n = outLen - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

static void queryOutputClear(char *out, size_t outLen)
{
    memset(out, 0, outLen < kQueryClearMax ? outLen : kQueryClearMax);
}

/* Dumps a captured JSON body with an indentation of 4 into the buffer. The parse failure reports
 * 0xe0000b; dump failures report dumpErr. */
static STATUS queryJsonDump(json_t *doc, int dumpErr, const char *emptyMsg, char *out, size_t outLen)
{
    char *dump = json_dumps(doc, JSON_INDENT(4));
    if (dump == nullptr) {
        qmcMgrErr("json_dumps failed\n");
        return qlFail(dumpErr);
    }
    MallocRef hold(dump);
    if (dump[0] == '\0') {
        qmcMgrErr("%s", emptyMsg);
        return qlFail(dumpErr);
    }
    queryOutputCopy(out, outLen, dump);
    return OK;
}

/* Steps shared by the two queries: check and clear the buffer, authenticate, then GET the
 * document (the tag's manifest, or the tag list) with the Accept line. OK when it answered 200, its
 * body captured in the context; what names the document in the message of another status. */
static STATUS queryFetch(struct RegistryCtxSt *ctx, char *out, size_t outLen, bool tagList, const char *what)
{
    if (out == nullptr || outLen < 2) {
        qmcMgrErr("invalid output_buffer or output_len\n");
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    queryOutputClear(out, outLen);
    if (ctx == nullptr) {
        qmcMgrErr("Invalid argument\n");
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    if (qmcMgrRegistryAuthenticate(ctx) != OK)
        return ERROR;
    char url[QMC_MGR_URL_MAX];
    if (tagList)
        qmcMgrEndpointTagsUrlGet(ctx, url);
    else
        qmcMgrEndpointManifestUrlGet(ctx, ctx->tag, url);
    /* A document too large to take still has its status; it then fails as one that is not JSON. */
    if (qmcMgrCurlGet(url, ctx->curl_ctx, ctx->extra_http_header) != OK && !curlCtxBodyOverLimitGet(ctx->curl_ctx))
        return qlFail(QMC_MGR_ERR_CURL);
    long code = curlCtxHttpRespCodeGet(ctx->curl_ctx);
    if (code != 200) {
        qmcMgrErr("get %s failed with response code %ld %s\n", what, code, httpResponseCodeStrGet(code));
        return qlFail(QMC_MGR_ERR_HTTP_RESPONSE);
    }
    return OK;
}

STATUS qmcManifestListGet(REGISTRY_CTX registry_ctx, char *output_buffer, size_t output_len)
{
    static const char notList[] = "It's not a manifest list or OCI image index\n";
    struct RegistryCtxSt *ctx = (struct RegistryCtxSt *)registry_ctx;
    if (queryFetch(ctx, output_buffer, output_len, false, "manifest") != OK)
        return ERROR;
    char contentType[kHeaderValueMax];
    if (httpHeaderValGet(curlCtxRespHeaderGet(ctx->curl_ctx), "content-type", contentType, sizeof(contentType)) !=
        OK)
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    if (!isManifestListType(contentType)) {
        if (output_len > sizeof(notList) - 1) {
            queryOutputCopy(output_buffer, output_len, notList);
            return OK;
        }
        qmcMgrErr("invalid output_len\n");
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    JsonRef doc(curlCtxRespBodyJsonLoad(ctx->curl_ctx));
    if (doc.get() == nullptr) {
        qmcMgrErr("json_loads failed\n");
        return qlFail(QMC_MGR_ERR_JSON_LOAD);
    }
    return queryJsonDump(doc.get(), QMC_MGR_ERR_MANIFEST_PARSE, "Manifest or manifest list parse failed\n", output_buffer,
                         output_len);
}

STATUS qmcImageTagsGet(REGISTRY_CTX registry_ctx, char *output_buffer, size_t output_len)
{
    struct RegistryCtxSt *ctx = (struct RegistryCtxSt *)registry_ctx;
    if (queryFetch(ctx, output_buffer, output_len, true, "tags") != OK)
        return ERROR;
    JsonRef doc(curlCtxRespBodyJsonLoad(ctx->curl_ctx));
    if (doc.get() == nullptr) {
        qmcMgrErr("json_loads failed\n");
        return qlFail(QMC_MGR_ERR_JSON_LOAD);
    }
    if (!json_is_array(json_object_get(doc.get(), "tags"))) {
        qmcMgrErr("tags is not an array\n");
        return qlFail(QMC_MGR_ERR_TAGS_PARSE);
    }
    return queryJsonDump(doc.get(), QMC_MGR_ERR_TAGS_PARSE, "Image tags parse failed\n", output_buffer, output_len);
}

/* ---- function table ------------------------------------------------------------------------------ */

/* One complete pull from arguments, reached through qmcMgrLibFuncs. Progress is always printed; the
 * verbose flag is 0 again when it returns. */
static STATUS qmcImagePullCmd(const char *imageName, const char *userName, const char *userPwd,
                              BOOL insecureAccess, BOOL verbose, IMAGE_INFO *imageInfo)
{
    REGISTRY_CTX ctx = qmcRegistryCtxCreate();
    STATUS status = ctx == nullptr ? ERROR : OK;
    if (status == OK)
        status = qmcRegistryCtxImageSet(ctx, imageName);
    if (status == OK && userName != nullptr)
        status = qmcRegistryCtxUserNameSet(ctx, userName);
    if (status == OK && userPwd != nullptr)
        status = qmcRegistryCtxUserPwdSet(ctx, userPwd);
    if (status == OK) {
        qmcRegistryCtxSecureSet(ctx, insecureAccess ? FALSE : TRUE);
        qmcRegistryCtxVerboseSet(ctx, verbose);
        _qmcMgrVerboseFlag = 1;
        status = qmcImagePull(ctx, imageInfo);
    }
    QlErrnoKeep keep;
    _qmcMgrVerboseFlag = 0;
    qmcRegistryCtxDelete(ctx);
    return status;
}

static QMC_MGR_LIB_FUNCS qmcMgr_lib_funcs = {qmcImagePullCmd};

void qmcMgrEnable(void) {}

/* Installs the function table at load, in priority 70, before initialisers of higher numbers. */
void _STI__70__qmcMgrLibInit(void)
{
    qmcMgrLibFuncs = &qmcMgr_lib_funcs;
}

} // extern "C"

/* The initialiser's entry in the priority-70 part of the init array (placed by hand: the compiler
 * reserves constructor priorities up to 100 and warns about them). */
__attribute__((section(".init_array.00070"), used)) static void (*const qmcMgrLibInitEntry)(void) =
    _STI__70__qmcMgrLibInit;
