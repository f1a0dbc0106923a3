/* qmcMgrLibCtx: the registry context of the manager's core module - its creation with the defaults
 * (registry, tag, protocol, Accept line, TLS on), its setters, the image reference split into
 * registry, repository, image and tag, and the text of the context's last transfer.
 *
 * The core module also builds as a kernel object: plain functions and fixed-size records only, no
 * exceptions, no RTTI, nothing of the C++ runtime library. */
#include "qmcMgrLibP.h"

#include <stdlib.h>
#include <string.h>

#include "qlGuard.h"
#include "quilmar.h"

namespace {

constexpr size_t kAcceptLineMax = 1024;
constexpr size_t kErrTextMax = 512;

const char kInvalidArgument[] = "Invalid argument\n";

// A NULL handle passes through as NULL, so the callers that accept one test the result and not the
// handle.
struct RegistryCtxSt *ctxOf(REGISTRY_CTX handle)
{
    return static_cast<struct RegistryCtxSt *>(handle);
}

// Returns ERROR itself, so a setter can record the number, print the message and leave in one
// statement; the void setters drop the result.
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
    // The zero fill supplies the terminator, which is why len must stay below field_size, and
    // leaves no tail of an earlier, longer value.
    memcpy(field, src, len);
    memset(field + len, 0, field_size - len);
}

} // namespace

extern "C" {

// Needs curl_ctx and extra_http_header to exist already. Repository and image are not set here;
// they stay empty until qmcRegistryCtxImageSet.
STATUS qmcMgrRegistryCtxInit(struct RegistryCtxSt *ctx)
{
    size_t len = 0;
    char value[QMC_MGR_REGISTRY_MAX];
    errno_t rc = getgenv_s(&len, value, sizeof value, "QMC_DEFAULT_REGISTRY");
    // The value is read only after rc reports success. An unset or empty variable ends in the
    // built-in default, and len tells a value too long for the buffer from one that is absent.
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
    // While this flag is on, bearerTokenGet refuses a token realm that is not https.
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
    // Both creations are tried before either is tested, so the delete can meet a context in which
    // one or both members are NULL. The error number is set after the delete, so the cleanup
    // cannot replace it.
    if (ctx->curl_ctx == NULL || ctx->extra_http_header == NULL) {
        qmcRegistryCtxDelete(ctx);
        errnoSet(QMC_MGR_ERR_NO_MEMORY);
        return NULL;
    }
    if (qmcMgrRegistryCtxInit(ctx) != OK) {
        // The failed initialisation has already chosen the error number, so it is kept across the
        // cleanup instead of being set again here.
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
    // The members are released first because the wipe also clears the pointers to them.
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
    // The scan stops at the limit, so a longer name arrives with exactly that length and
    // curlCtxUserNameSet decides on it.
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

// Splits "localhost:5000/team/app:1.2" into registry "localhost:5000", repository "team/app",
// image "app" and tag "1.2". A part the reference lacks keeps its current value, so "team/app" on
// a new context uses the default registry and "latest". Each part is stored once its length
// passes, so after an ERROR the earlier parts already hold the new text.
STATUS qmcRegistryCtxImageSet(REGISTRY_CTX handle, const char *image_ref)
{
    struct RegistryCtxSt *ctx = ctxOf(handle);
    if (ctx == NULL || image_ref == NULL)
        return invalidArgument();
    const char *rest = image_ref;
    const char *slash = strchr(image_ref, '/');
    // The text before the first slash is a registry only if it contains a dot or a colon. In
    // "localhost:5000/app" the colon is at 9 and the slash at 14, so it counts; in "team/app:1.2"
    // the colon at 8 lies behind the slash at 4, so "team" belongs to the repository.
    if (slash != NULL && strcspn(image_ref, ".:") < static_cast<size_t>(slash - image_ref)) {
        size_t len = static_cast<size_t>(slash - image_ref);
        if (len >= sizeof ctx->registry)
            return lengthError("registry length is too long\n");
        fieldSet(ctx->registry, sizeof ctx->registry, image_ref, len);
        rest = slash + 1;
    }
    // Searched behind the registry, so that a port's colon is not taken for the start of the tag.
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
    // Taken from the stored repository because rest still carries the tag. Without a slash, image
    // and repository are the same text, hence the two error messages below.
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
    // strncpy adds no terminator when the text fills its limit; the last byte zeroed here then
    // ends the string.
    memset(errbuf, 0, errbuf_len);
    char text[kErrTextMax];
    CURLcode curl_errno = curlCtxErrnoGet(ctx->curl_ctx);
    snprintf(text, sizeof text, "\nlibcurl error %d : %s", curl_errno, curl_easy_strerror(curl_errno));
    strncpy(errbuf, text, errbuf_len - 1);
    long code = curlCtxHttpRespCodeGet(ctx->curl_ctx);
    // With no HTTP status to report, the libcurl line alone is the full answer.
    if (code == 0)
        return OK;
    snprintf(text, sizeof text, "\nHTTP response %d : %s", static_cast<int>(code), httpResponseCodeStrGet(code));
    size_t used = strlen(errbuf);
    // One byte is reserved for the NUL that strncat writes. "\nlibcurl error 0 : No error" takes
    // 27 characters, so a 64-byte buffer leaves room for 36 and a 28-byte one for none. That last
    // case returns ERROR with the libcurl line in place, whereas an HTTP line that is merely cut
    // still returns OK.
    size_t room = errbuf_len - 1 - used;
    if (room == 0) {
        qmcMgrErr("the size of errbuf is too small\n");
        return ERROR;
    }
    strncat(errbuf, text, room);
    return OK;
}

} // extern "C"
