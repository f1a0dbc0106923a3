/* qmcMgrLib (core module, first half): the registry context and its defaults, image references, the
 * registry URLs, registry authentication (base probe, bearer challenge, token, cloud registry
 * exchange), the cloud registry host parser and the text of a context's last transfer.
 *
 * The core module also builds as a kernel object: plain functions and fixed-size records only, no
 * exceptions, no RTTI, nothing of the C++ runtime library. */
#include "qmcMgrLibP.h"

#include <stdlib.h>
#include <string.h>

#include <jansson.h>

#include "qlGuard.h"
#include "qmcMgrAwsEcrLib.h"
#include "quilmar.h"

namespace {

constexpr size_t kAcceptLineMax = 1024;
constexpr size_t kSchemeMax = 32;
constexpr size_t kServiceMax = 32;
constexpr size_t kErrTextMax = 512;

const char kInvalidArgument[] = "Invalid argument\n";

struct RegistryCtxSt *ctxOf(REGISTRY_CTX handle)
{
    return static_cast<struct RegistryCtxSt *>(handle);
}

STATUS invalidArgument()
{
    errnoSet(QMC_MGR_ERR_INVALID_ARG);
    qmcMgrErr("%s", kInvalidArgument);
    return ERROR;
}

STATUS lengthError(const char *message)
{
    errnoSet(QMC_MGR_ERR_INVALID_ARG);
    qmcMgrErr("%s", message);
    return ERROR;
}

/* Copies len bytes of src into a field of field_size bytes (len below field_size). */
void fieldSet(char *field, size_t field_size, const char *src, size_t len)
{
    memcpy(field, src, len);
    memset(field + len, 0, field_size - len);
}

/* Host part of "host[:port]" or "[v6]:port" as [begin, end). */
void hostSpan(const char *registry, const char **begin, const char **end)
{
    *begin = registry;
    if (registry[0] == '[') {
        const char *close = strchr(registry, ']');
        *end = close ? close + 1 : registry + strlen(registry);
        return;
    }
    const char *colon = strchr(registry, ':');
    *end = colon ? colon : registry + strlen(registry);
}

/* Appends the percent-encoding of text (all but the unreserved characters) at *pos, bounded by end. */
bool urlEncodeAppend(char **pos, char *end, const char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
        bool plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
                     *p == '-' || *p == '.' || *p == '_' || *p == '~';
        size_t need = plain ? 1 : 3;
        if (end - *pos <= static_cast<ptrdiff_t>(need))
            return false;
        if (plain) {
            *(*pos)++ = static_cast<char>(*p);
        } else {
            *(*pos)++ = '%';
            *(*pos)++ = hex[*p >> 4];
            *(*pos)++ = hex[*p & 0x0f];
        }
    }
    **pos = '\0';
    return true;
}

bool textAppend(char **pos, char *end, const char *text)
{
    size_t len = strlen(text);
    if (static_cast<size_t>(end - *pos) <= len)
        return false;
    memcpy(*pos, text, len + 1);
    *pos += len;
    return true;
}

/* "<realm>?service=<service>&scope=repository:<repository>:pull" with the query values encoded
 * ('&' joins when the realm has its own query). */
bool tokenUrlBuild(char *url, size_t url_size, const char *realm, const char *service, const char *repository)
{
    char *pos = url;
    char *end = url + url_size;
    url[0] = '\0';
    return textAppend(&pos, end, realm) && textAppend(&pos, end, strchr(realm, '?') ? "&service=" : "?service=") &&
           urlEncodeAppend(&pos, end, service) && textAppend(&pos, end, "&scope=") &&
           urlEncodeAppend(&pos, end, "repository:") && urlEncodeAppend(&pos, end, repository) &&
           urlEncodeAppend(&pos, end, ":pull");
}

/* GET of the API base URL. Only its status and header lines count: an answer whose body passed the
 * capture size was stopped after its header arrived, and is used like any other. */
STATUS baseProbe(const char *url, CURL_CTX *curl)
{
    if (qmcMgrCurlGet(url, curl, NULL) != OK && !curlCtxBodyOverLimitGet(curl))
        return qlFail(QMC_MGR_ERR_CURL);
    return OK;
}

/* Step 1 of the authentication: swaps the access key for the cloud registry's password. */
STATUS awsEcrCredentialsGet(struct RegistryCtxSt *ctx)
{
    char registry_id[QMC_MGR_AWS_ID_MAX] = {0};
    char region[QMC_MGR_AWS_REGION_MAX] = {0};
    if (qmcMgrAwsEcrRegistryParse(ctx->registry, registry_id, sizeof registry_id, region, sizeof region) != OK) {
        errnoSet(QMC_MGR_ERR_INVALID_ARG);
        qmcMgrErr("AWS ECR registry url format error\n");
        return ERROR;
    }
    CURL_CTX *curl = ctx->curl_ctx;
    AWS_ECR_CLIENT *client =
        qmcMgrAwsEcrClientCreate(registry_id, region, curlCtxUserNameGet(curl), curlCtxUserPwdGet(curl), curl);
    if (client == NULL)
        return ERROR;
    /* The exchange sets its own number where it fails, except in its signing step (allocation,
     * clock, HMAC): that failure reads as a failed token fetch rather than as no error. */
    errnoSet(QMC_MGR_ERR_TOKEN);
    STATUS status = ERROR;
    const char *password = qmcMgrAwsEcrPasswordGet(client);
    if (password != NULL && curlCtxUserNameSet(curl, "AWS", 3) == OK &&
        curlCtxUserPwdSet(curl, password, strnlen(password, QMC_MGR_CURL_PWD_MAX)) == OK)
        status = OK;
    qmcMgrAwsEcrClientDelete(client);
    return status;
}

/* Step 4: fetches the bearer token from the challenge's realm with the Basic credentials. */
STATUS bearerTokenGet(struct RegistryCtxSt *ctx, const char *realm, const char *service, char *url)
{
    CURL_CTX *curl = ctx->curl_ctx;
    /* Basic credentials go to the realm: over TLS only when the registry itself is verified. */
    if (curlCtxSecureGet(curl) && strncmp(realm, "https://", 8) != 0) {
        errnoSet(QMC_MGR_ERR_AUTH_HEADER);
        qmcMgrErr("Token realm %s is not https for a secure registry\n", realm);
        return ERROR;
    }
    if (!tokenUrlBuild(url, QMC_MGR_URL_MAX, realm, service, ctx->repository)) {
        errnoSet(QMC_MGR_ERR_AUTH_HEADER);
        qmcMgrErr("token url is too long\n");
        return ERROR;
    }
    /* An answer too large to take has its status read; as a token answer it is not JSON. */
    if (qmcMgrCurlGet(url, curl, NULL) != OK && !curlCtxBodyOverLimitGet(curl))
        return qlFail(QMC_MGR_ERR_CURL);
    if (curlCtxHttpRespCodeGet(curl) == 401) {
        curlCtxRespBodyWipe(curl);
        errnoSet(QMC_MGR_ERR_HTTP_RESPONSE);
        qmcMgrErr("Unauthorized access to %s\n", url);
        return ERROR;
    }
    qmcMgrJsonWipingFreeInstall();
    json_t *root = curlCtxRespBodyJsonLoad(curl);
    curlCtxRespBodyWipe(curl);
    STATUS status = ERROR;
    if (root == NULL) {
        errnoSet(QMC_MGR_ERR_JSON_LOAD);
        qmcMgrErr("Bearer token error: json_loads token failed\n");
        return ERROR;
    }
    json_t *token = json_object_get(root, "token");
    if (!json_is_object(root)) {
        errnoSet(QMC_MGR_ERR_TOKEN);
        qmcMgrErr("Bearer token error: token is not an json object\n");
    } else if (!json_is_string(token)) {
        errnoSet(QMC_MGR_ERR_TOKEN);
        qmcMgrErr("Bearer token error: no token value found\n");
    } else {
        /* The whole string, so that a NUL inside it fails the token check instead of cutting it. */
        if (curlCtxBearerTokenSet(curl, json_string_value(token), json_string_length(token)) != OK) {
            errnoSet(QMC_MGR_ERR_TOKEN);
        } else {
            curlCtxAuthMethodSet(curl, HTTP_AUTH_METHOD_BEARER);
            status = OK;
        }
    }
    /* A token answer often carries the token twice ("token", "access_token"). */
    qmcMgrJsonStringsWipe(root);
    json_decref(root);
    return status;
}

/* Step 3: reads the challenge of the first probe and fetches a token when it is a bearer one. */
STATUS challengeAnswer(struct RegistryCtxSt *ctx, char *url)
{
    char scheme[kSchemeMax] = {0};
    char realm[QMC_MGR_URL_MAX] = {0};
    char service[kServiceMax] = {0};
    CURL_CTX *curl = ctx->curl_ctx;
    if (httpHeaderAuthGet(curlCtxRespHeaderGet(curl), scheme, sizeof scheme, realm, sizeof realm, service,
                          sizeof service) != OK &&
        strcmp(scheme, "Basic") != 0) {
        /* A Basic challenge has no service, but its scheme was read: it is a refusal, not a bad header. */
        errnoSet(QMC_MGR_ERR_AUTH_HEADER);
        qmcMgrErr("Unauthorized access to %s, but get www-authenticate field failed.\n", url);
        return ERROR;
    }
    if (strcmp(scheme, "Basic") == 0) {
        errnoSet(QMC_MGR_ERR_HTTP_RESPONSE);
        qmcMgrErr("Unauthorized access to %s\n", url);
        return ERROR;
    }
    if (strcmp(scheme, "Bearer") != 0) {
        errnoSet(QMC_MGR_ERR_AUTH_HEADER);
        qmcMgrErr("Unknown authentication method %s\n", scheme);
        return ERROR;
    }
    return bearerTokenGet(ctx, realm, service, url);
}

} // namespace

extern "C" {

STATUS qmcMgrRegistryCtxInit(struct RegistryCtxSt *ctx)
{
    size_t len = 0;
    char value[QMC_MGR_REGISTRY_MAX];
    errno_t rc = getgenv_s(&len, value, sizeof value, "QMC_DEFAULT_REGISTRY");
    if (rc == 0 && value[0] != '\0') {
        fieldSet(ctx->registry, sizeof ctx->registry, value, strlen(value));
    } else if (len >= sizeof value) {
        /* Refused rather than cut: a cut host would name some other registry. */
        return lengthError("QMC_DEFAULT_REGISTRY is too long\n");
    } else {
        fieldSet(ctx->registry, sizeof ctx->registry, QMC_MGR_DEFAULT_REGISTRY, strlen(QMC_MGR_DEFAULT_REGISTRY));
    }
    fieldSet(ctx->tag, sizeof ctx->tag, "latest", 6);
    fieldSet(ctx->transfer_protocol, sizeof ctx->transfer_protocol, "https", 5);
    char accept[kAcceptLineMax];
    snprintf(accept, sizeof accept, "Accept: %s,%s,%s", QMC_MGR_MT_DOCKER_LIST, QMC_MT_OCI_INDEX,
             QMC_MT_OCI_MANIFEST);
    if (httpHeaderAppend(ctx->extra_http_header, accept) != OK)
        return qlFail(QMC_MGR_ERR_NO_MEMORY);
    curlCtxSecureSet(ctx->curl_ctx, TRUE);
    return OK;
}

REGISTRY_CTX qmcRegistryCtxCreate(void)
{
    struct RegistryCtxSt *ctx = static_cast<struct RegistryCtxSt *>(calloc(1, sizeof(struct RegistryCtxSt)));
    if (ctx == NULL) {
        errnoSet(QMC_MGR_ERR_NO_MEMORY);
        qmcMgrErr("malloc failed for registry_ctx\n");
        return NULL;
    }
    ctx->curl_ctx = curlCtxCreate();
    ctx->extra_http_header = httpHeaderCreate();
    if (ctx->curl_ctx == NULL || ctx->extra_http_header == NULL) {
        qmcRegistryCtxDelete(ctx);
        errnoSet(QMC_MGR_ERR_NO_MEMORY);
        return NULL;
    }
    if (qmcMgrRegistryCtxInit(ctx) != OK) {
        QlErrnoKeep keep;
        qmcRegistryCtxDelete(ctx);
        return NULL;
    }
    return ctx;
}

void qmcRegistryCtxDelete(REGISTRY_CTX handle)
{
    struct RegistryCtxSt *ctx = ctxOf(handle);
    if (ctx == NULL)
        return;
    httpHeaderFree(ctx->extra_http_header);
    curlCtxDelete(ctx->curl_ctx);
    qmcMgrWipe(ctx, sizeof *ctx);
    free(ctx);
}

STATUS qmcRegistryCtxUserNameSet(REGISTRY_CTX handle, const char *user_name)
{
    struct RegistryCtxSt *ctx = ctxOf(handle);
    if (ctx == NULL || user_name == NULL)
        return invalidArgument();
    return curlCtxUserNameSet(ctx->curl_ctx, user_name, strnlen(user_name, QMC_MGR_CURL_USER_MAX));
}

STATUS qmcRegistryCtxUserPwdSet(REGISTRY_CTX handle, const char *user_pwd)
{
    struct RegistryCtxSt *ctx = ctxOf(handle);
    if (ctx == NULL || user_pwd == NULL)
        return invalidArgument();
    /* The first 256 characters are the password; longer ones are not refused. */
    return curlCtxUserPwdSet(ctx->curl_ctx, user_pwd, strnlen(user_pwd, 256));
}

void qmcRegistryCtxSecureSet(REGISTRY_CTX handle, BOOL secure)
{
    struct RegistryCtxSt *ctx = ctxOf(handle);
    if (ctx == NULL) {
        invalidArgument();
        return;
    }
    curlCtxSecureSet(ctx->curl_ctx, secure);
}

void qmcRegistryCtxVerboseSet(REGISTRY_CTX handle, BOOL verbose)
{
    struct RegistryCtxSt *ctx = ctxOf(handle);
    if (ctx == NULL) {
        invalidArgument();
        return;
    }
    curlCtxVerboseSet(ctx->curl_ctx, verbose ? 1 : 0);
}

STATUS qmcRegistryCtxImageSet(REGISTRY_CTX handle, const char *image_ref)
{
    struct RegistryCtxSt *ctx = ctxOf(handle);
    if (ctx == NULL || image_ref == NULL)
        return invalidArgument();
    const char *rest = image_ref;
    const char *slash = strchr(image_ref, '/');
    if (slash != NULL && strcspn(image_ref, ".:") < static_cast<size_t>(slash - image_ref)) {
        size_t len = static_cast<size_t>(slash - image_ref);
        if (len >= sizeof ctx->registry)
            return lengthError("registry length is too long\n");
        fieldSet(ctx->registry, sizeof ctx->registry, image_ref, len);
        rest = slash + 1;
    }
    const char *colon = strchr(rest, ':');
    size_t repo_len = colon ? static_cast<size_t>(colon - rest) : strlen(rest);
    if (repo_len >= sizeof ctx->repository)
        return lengthError("repository length is too long\n");
    fieldSet(ctx->repository, sizeof ctx->repository, rest, repo_len);
    if (colon != NULL) {
        size_t tag_len = strnlen(colon + 1, QMC_MGR_TAG_MAX);
        if (tag_len >= sizeof ctx->tag)
            return lengthError("tag length is too long\n");
        fieldSet(ctx->tag, sizeof ctx->tag, colon + 1, tag_len);
    }
    const char *last = strrchr(ctx->repository, '/');
    const char *image = last ? last + 1 : ctx->repository;
    size_t image_len = strlen(image);
    if (image_len >= sizeof ctx->image)
        return lengthError(last ? "image length is too long\n" : "repository/image length is too long\n");
    fieldSet(ctx->image, sizeof ctx->image, image, image_len);
    qmcMgrOut("registry:%s, repository:%s, image:%s, tag:%s\n", ctx->registry, ctx->repository, ctx->image,
              ctx->tag);
    return OK;
}

void qmcMgrEndpointBaseUrlGet(struct RegistryCtxSt *ctx, char *url)
{
    snprintf(url, QMC_MGR_URL_MAX, "%s://%s/v2/", ctx->transfer_protocol, ctx->registry);
}

void qmcMgrEndpointManifestUrlGet(struct RegistryCtxSt *ctx, const char *reference, char *url)
{
    snprintf(url, QMC_MGR_URL_MAX, "%s://%s/v2/%s/manifests/%s", ctx->transfer_protocol, ctx->registry,
             ctx->repository, reference);
}

void qmcMgrEndpointBlobUrlGet(struct RegistryCtxSt *ctx, const char *digest, char *url)
{
    snprintf(url, QMC_MGR_URL_MAX, "%s://%s/v2/%s/blobs/%s", ctx->transfer_protocol, ctx->registry,
             ctx->repository, digest);
}

void qmcMgrEndpointTagsUrlGet(struct RegistryCtxSt *ctx, char *url)
{
    snprintf(url, QMC_MGR_URL_MAX, "%s://%s/v2/%s/tags/list", ctx->transfer_protocol, ctx->registry,
             ctx->repository);
}

BOOL qmcMgrAwsEcrRegistryIs(const char *registry)
{
    if (registry == NULL)
        return FALSE;
    const char *begin;
    const char *end;
    hostSpan(registry, &begin, &end);
    const char domain[] = "." QMC_MGR_AWS_ECR_DOMAIN;
    size_t host_len = static_cast<size_t>(end - begin);
    size_t domain_len = sizeof domain - 1;
    return host_len > domain_len && strncmp(end - domain_len, domain, domain_len) == 0 ? TRUE : FALSE;
}

STATUS qmcMgrAwsEcrRegistryParse(const char *registry, char *registry_id, size_t registry_id_size, char *region,
                                 size_t region_size)
{
    if (registry == NULL || registry_id == NULL || region == NULL)
        return ERROR;
    const char *infix = strstr(registry, QMC_MGR_AWS_ECR_INFIX);
    if (infix == NULL)
        return ERROR;
    size_t id_len = static_cast<size_t>(infix - registry);
    if (id_len >= registry_id_size) {
        qmcMgrErr("registry_id length is too long\n");
        return ERROR;
    }
    const char *region_start = infix + strlen(QMC_MGR_AWS_ECR_INFIX);
    const char *dot = strchr(region_start, '.');
    if (dot == NULL)
        return ERROR;
    size_t region_len = static_cast<size_t>(dot - region_start);
    if (region_len >= region_size) {
        qmcMgrErr("region length is too long\n");
        return ERROR;
    }
    memcpy(registry_id, registry, id_len);
    registry_id[id_len] = '\0';
    memcpy(region, region_start, region_len);
    region[region_len] = '\0';
    return OK;
}

STATUS qmcMgrRegistryAuthenticate(struct RegistryCtxSt *ctx)
{
    CURL_CTX *curl = ctx->curl_ctx;
    char url[QMC_MGR_URL_MAX] = {0};
    /* Every operation authenticates afresh, in Basic mode, also before the cloud exchange. */
    curlCtxAuthMethodSet(curl, HTTP_AUTH_METHOD_BASIC);
    if (qmcMgrAwsEcrRegistryIs(ctx->registry) && awsEcrCredentialsGet(ctx) != OK)
        return ERROR;

    qmcMgrEndpointBaseUrlGet(ctx, url);
    if (baseProbe(url, curl) != OK)
        return ERROR;
    long code = curlCtxHttpRespCodeGet(curl);
    if (code == 200)
        return OK;
    if (code == 401 && challengeAnswer(ctx, url) != OK)
        return ERROR;

    qmcMgrEndpointBaseUrlGet(ctx, url);
    if (baseProbe(url, curl) != OK)
        return ERROR;
    code = curlCtxHttpRespCodeGet(curl);
    if (code != 200) {
        errnoSet(QMC_MGR_ERR_HTTP_RESPONSE);
        qmcMgrErr("Access error to %s with response code %ld\n", url, code);
        return ERROR;
    }
    return OK;
}

STATUS qmcRegistryCtxErrorStrGet(REGISTRY_CTX handle, char *errbuf, size_t errbuf_len)
{
    struct RegistryCtxSt *ctx = ctxOf(handle);
    if (ctx == NULL || ctx->curl_ctx == NULL) {
        qmcMgrErr("invalid registry_context\n");
        return ERROR;
    }
    if (errbuf == NULL || errbuf_len < 2) {
        qmcMgrErr("invalid errbuf or errbuf_len\n");
        return ERROR;
    }
    memset(errbuf, 0, errbuf_len);
    char text[kErrTextMax];
    CURLcode curl_errno = curlCtxErrnoGet(ctx->curl_ctx);
    snprintf(text, sizeof text, "\nlibcurl error %d : %s", curl_errno, curl_easy_strerror(curl_errno));
    strncpy(errbuf, text, errbuf_len - 1);
    long code = curlCtxHttpRespCodeGet(ctx->curl_ctx);
    if (code == 0)
        return OK;
    snprintf(text, sizeof text, "\nHTTP response %d : %s", static_cast<int>(code), httpResponseCodeStrGet(code));
    size_t used = strlen(errbuf);
    size_t room = errbuf_len - 1 - used;
    if (room == 0) {
        qmcMgrErr("the size of errbuf is too small\n");
        return ERROR;
    }
    strncat(errbuf, text, room);
    return OK;
}

} // extern "C"
