/* qmcMgrLibAuth: registry authentication of the manager's core module - the probe of the API base,
 * the answer to a bearer challenge with a token fetched from its realm, and for the cloud registry
 * the exchange of the access key for a password first. Every operation authenticates afresh. */
#include "qmcMgrLibP.h"

#include <string.h>

#include <jansson.h>

#include "qlGuard.h"
#include "qmcMgrAwsEcrLib.h"
#include "quilmar.h"

namespace {

constexpr size_t kSchemeMax = 32;
constexpr size_t kServiceMax = 32;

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

} // extern "C"
