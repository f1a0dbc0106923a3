/* qmcMgrLibManifest: manifests of the manager's core module - one pull attempt resolves the tag to a
 * manifest (the quilmar/amd64 entry of a manifest list or OCI index), checks it against its digest
 * and downloads the configuration and layer blobs it names into blobs/sha256, each bounded by its
 * declared size and checked against its SHA-256 digest.
 *
 * Also built into the kernel object: no exceptions, no RTTI, nothing from the C++ runtime library. */
#include <stdio.h>
#include <string.h>

#include <jansson.h>

#include "qlGuard.h"
#include "qmcMgrLibPullP.h"

namespace {

/* Largest manifest or manifest list accepted; a registry streaming more is cut off. */
constexpr long long kManifestMaxSize = 4LL * 1024 * 1024;

using JsonRef = QlOwner<json_t, json_decref>;

/* Loads a downloaded JSON file; a key named twice in one object is refused, because readers that
 * keep the first or the last of them would take the same file for different documents. */
json_t *jsonFileLoad(const char *name)
{
    return json_load_file(name, JSON_REJECT_DUPLICATES, nullptr);
}

bool isSchema1Type(const char *type)
{
    return strcmp(type, QMC_MGR_MT_DOCKER_V2S1) == 0 || strcmp(type, QMC_MGR_MT_DOCKER_V2S1_SIGNED) == 0;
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
        qmcMgrErr("download of %s failed with response code %ld %s\n", name, code,
                  httpResponseCodeStrGet(code));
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

/* The non-negative integer "size" of a descriptor, or -1. */
long long descriptorSize(json_t *descriptor)
{
    json_t *size = json_object_get(descriptor, "size");
    if (!json_is_integer(size) || json_integer_value(size) < 0)
        return -1;
    return json_integer_value(size);
}

/* Downloads one blob of a descriptor into blobs/sha256/<hex> and checks it. The body may not grow
 * past the descriptor's size. */
STATUS blobDownload(struct RegistryCtxSt *ctx, const char *digest, long long size)
{
    const char *hex = nullptr;
    if (qmcMgrHashGetFromDigest(digest, &hex) != OK)
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    char name[QMC_MGR_PATH_MAX];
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

} // namespace

extern "C" {

BOOL qmcMgrManifestListTypeIs(const char *media_type)
{
    return strcmp(media_type, QMC_MGR_MT_DOCKER_LIST) == 0 || strcmp(media_type, QMC_MT_OCI_INDEX) == 0;
}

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

/* Downloads the configuration and every layer named by "manifest.json". */
STATUS qmcMgrManifestV2S2Process(struct RegistryCtxSt *ctx)
{
    JsonRef manifest(jsonFileLoad(QMC_MGR_DOWNLOAD_MANIFEST));
    if (manifest.get() == nullptr) {
        qmcMgrErr("json_load_file manifest %s failed\n", QMC_MGR_DOWNLOAD_MANIFEST);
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
    if (blobDownload(ctx, configDigest, configSize) != OK)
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
        if (blobDownload(ctx, digest, size) != OK)
            return ERROR;
    }
    return OK;
}

/* Processes the manifest in "manifest.json", of the given media type and digest. */
STATUS qmcMgrManifestProcess(struct RegistryCtxSt *ctx, const char *media_type, const char *digest)
{
    if (qmcMgrManifestTypeSet(ctx, media_type) != OK)
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    if (qmcMgrFileDigestVerify(QMC_MGR_DOWNLOAD_MANIFEST, digest) != OK)
        return qlFail(QMC_MGR_ERR_INTEGRITY);
    return qmcMgrManifestV2S2Process(ctx);
}

/* Selects the quilmar/amd64 entry of the manifest list in "manifest.json", fetches its manifest by
 * digest over the list and processes it. */
STATUS qmcMgrManifestListProcess(struct RegistryCtxSt *ctx)
{
    JsonRef list(jsonFileLoad(QMC_MGR_DOWNLOAD_MANIFEST));
    if (list.get() == nullptr) {
        qmcMgrErr("json_load_file manifest list %s failed\n", QMC_MGR_DOWNLOAD_MANIFEST);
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
    const char *hex = nullptr;
    if (qmcMgrHashGetFromDigest(digest, &hex) != OK)
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    char url[QMC_MGR_URL_MAX];
    qmcMgrEndpointManifestUrlGet(ctx, digest, url);
    if (downloadToFile(ctx, url, QMC_MGR_DOWNLOAD_MANIFEST, ctx->extra_http_header, kManifestMaxSize,
                       QMC_MGR_CURL_TIMEOUT_S) != OK)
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
    char contentType[QMC_MGR_HEADER_VALUE_MAX];
    const char *headers = curlCtxRespHeaderGet(ctx->curl_ctx);
    if (httpHeaderValGet(headers, "content-type", contentType, sizeof(contentType)) != OK)
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    if (isSchema1Type(contentType)) {
        qmcMgrErr("Not support docker image Manifest Version 2, Schema 1\n");
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    }
    char digest[QMC_MGR_HEADER_VALUE_MAX];
    if (httpHeaderValGet(headers, "docker-content-digest", digest, sizeof(digest)) != OK)
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    if (downloadToFile(ctx, url, QMC_MGR_DOWNLOAD_MANIFEST, ctx->extra_http_header, kManifestMaxSize,
                       QMC_MGR_CURL_TIMEOUT_S) != OK)
        return ERROR;

    STATUS status;
    if (qmcMgrManifestListTypeIs(contentType)) {
        if (qmcMgrFileDigestVerify(QMC_MGR_DOWNLOAD_MANIFEST, digest) != OK)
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

} // extern "C"
