/* qmcMgrCurlLib: one HTTP or HTTPS request at a time through libcurl's easy interface. Each request
 * brackets itself with libcurl's global initialisation and clean-up, captures the response header
 * lines and (unless a download file is set) the body text in the context's fixed buffers, and keeps
 * the transfer bounded: few redirects, only http and https, a stall timeout, an overall deadline, a
 * body that stops at its cap (the capture size when it stays in memory), and credentials never sent
 * to another host, shown in the trace or put into a header unchecked. */
#include "qmcMgrCurlLib.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <jansson.h>

#include "qmcMgrPrint.h"
#include "quilmar.h"

namespace {

/* Frees a block after overwriting all of it: libcurl's and jansson's copies of credentials, header
 * lines and answers do not linger in freed memory. */
void wipingFree(void *p)
{
    if (p == NULL)
        return;
    explicit_bzero(p, malloc_usable_size(p));
    free(p);
}

void *wipingRealloc(void *p, size_t n)
{
    if (p == NULL)
        return malloc(n);
    if (n == 0) {
        wipingFree(p);
        return NULL;
    }
    size_t old = malloc_usable_size(p);
    void *q = malloc(n);
    if (q == NULL)
        return NULL;
    memcpy(q, p, old < n ? old : n);
    wipingFree(p);
    return q;
}

char *wipingStrdup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(malloc(n));
    if (p != NULL)
        memcpy(p, s, n);
    return p;
}

/* Longest "user:password" pair plus its colon and NUL. */
constexpr size_t kUserPwdBuf = 4352;
constexpr size_t kSchemeMax = 32;
constexpr size_t kEnvPathMax = 1024;
constexpr size_t kEnvNumberMax = 32;
/* Most body bytes a request may keep in memory: what the capture buffer holds besides its NUL. */
constexpr long long kCaptureMax = QMC_MGR_HTTP_RESPONSE_MAX - 1;
/* Buffer of a download file's stream and libcurl's receive buffer for downloads to a file: big
 * blobs are written in big pieces. */
constexpr size_t kStreamBuffer = 512 * 1024;
constexpr long kCurlBuffer = 512 * 1024;

/* Where the body of a bounded request goes once it is counted, and its bound. */
typedef size_t (*BodyWriter)(void *buffer, size_t size, size_t nmemb, void *data);
struct BodySink {
    CURL_CTX *ctx;
    BodyWriter next;
    void *next_data;
    long long limit;
    bool in_memory; /* the capture size, not a download limit, is the bound */
};

/* The stream buffer of one download file; it outlives the file's fclose. */
struct StreamBuffer {
    char *p = NULL;
    ~StreamBuffer() { free(p); }
};

void bodyTooLarge(const BodySink *sink)
{
    if (sink->in_memory)
        qmcMgrErr("response body exceeds %lld bytes\n", sink->limit);
    else
        qmcMgrErr("download exceeds its size of %lld bytes\n", sink->limit);
}

/* Counts the body against the limit; a chunk that would pass it ends the transfer (a short count
 * makes libcurl fail with a write error), so a server cannot stream without end. */
size_t write_data_callback_bounded(void *buffer, size_t size, size_t nmemb, void *sink_data)
{
    BodySink *sink = static_cast<BodySink *>(sink_data);
    CURL_CTX *ctx = sink->ctx;
    size_t n = size * nmemb;
    if (static_cast<long long>(n) > sink->limit - ctx->download_size) {
        ctx->body_over_limit = TRUE;
        bodyTooLarge(sink);
        return 0;
    }
    ctx->download_size += static_cast<long long>(n);
    return sink->next(buffer, size, nmemb, sink->next_data);
}

STATUS qmcMgrCurlMethodByHTTP(const char *url, CURL_CTX *ctx, HTTP_HEADER *header, POST_DATA *post_data);
STATUS qmcMgrCurlMethodByHTTPS(const char *url, CURL_CTX *ctx, HTTP_HEADER *header, POST_DATA *post_data);

/* The first row with the protocol wins; the third, empty row is never reached. */
const TRANSFER_PROTOCOL_HANDLER transferProtocolHandlerMap[] = {
    {TRANSFER_PROTOCOL_HTTP, qmcMgrCurlMethodByHTTP},
    {TRANSFER_PROTOCOL_HTTPS, qmcMgrCurlMethodByHTTPS},
    {TRANSFER_PROTOCOL_HTTP, NULL},
};

bool headerHasAuthorization(const HTTP_HEADER *header)
{
    if (header == NULL)
        return false;
    for (const struct curl_slist *l = header->list; l != NULL; l = l->next)
        if (strncasecmp(l->data, "Authorization:", 14) == 0)
            return true;
    return false;
}

/* Trace of libcurl's verbose mode, as libcurl would print it, with credentials blanked out. */
void traceHeaderLines(const char *prefix, const char *data, size_t size)
{
    size_t pos = 0;
    while (pos < size) {
        const char *line = data + pos;
        const char *nl = static_cast<const char *>(memchr(line, '\n', size - pos));
        size_t len = nl ? static_cast<size_t>(nl - line) + 1 : size - pos;
        if ((len >= 14 && strncasecmp(line, "Authorization:", 14) == 0) ||
            (len >= 20 && strncasecmp(line, "Proxy-Authorization:", 20) == 0)) {
            const char *colon = static_cast<const char *>(memchr(line, ':', len));
            fprintf(stderr, "%s%.*s [redacted]\n", prefix, static_cast<int>(colon - line + 1), line);
        } else {
            fprintf(stderr, "%s%.*s", prefix, static_cast<int>(len), line);
            if (nl == NULL)
                fputc('\n', stderr);
        }
        pos += len;
    }
}

int traceCallback(CURL *, curl_infotype type, char *data, size_t size, void *)
{
    switch (type) {
    case CURLINFO_TEXT:
        traceHeaderLines("* ", data, size);
        break;
    case CURLINFO_HEADER_IN:
        traceHeaderLines("< ", data, size);
        break;
    case CURLINFO_HEADER_OUT:
        traceHeaderLines("> ", data, size);
        break;
    default: /* bodies and TLS records are not traced */
        break;
    }
    return 0;
}

/* Reads a CA file or directory variable; empty when unset, too long or not an existing path. */
bool caPathFromEnv(const char *name, char *buf)
{
    size_t len = 0;
    if (getgenv_s(&len, buf, kEnvPathMax, name) != 0 || buf[0] == '\0')
        return false;
    struct stat st;
    return stat(buf, &st) == 0;
}

void setTlsOptions(CURL *curl, CURL_CTX *ctx, char *cainfo, char *capath)
{
    if (!ctx->secure) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        return;
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (caPathFromEnv("QMC_TLS_CA_CERT_FILE", cainfo))
        curl_easy_setopt(curl, CURLOPT_CAINFO, cainfo);
    if (caPathFromEnv("QMC_TLS_CA_CERT_PATH", capath))
        curl_easy_setopt(curl, CURLOPT_CAPATH, capath);
}

/* Credentials of the context, unless the header list brings its own Authorization line. The
 * "user:password" text is wiped at once: libcurl keeps its own copy. */
void setCredentials(CURL *curl, CURL_CTX *ctx, HTTP_HEADER *header)
{
    if (headerHasAuthorization(header))
        return;
    if (ctx->http_auth_method == HTTP_AUTH_METHOD_BASIC && ctx->user[0] != '\0' && ctx->password[0] != '\0') {
        char userpwd[kUserPwdBuf];
        snprintf(userpwd, sizeof userpwd, "%s:%s", ctx->user, ctx->password);
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd);
        qmcMgrWipe(userpwd, sizeof userpwd);
    } else if (ctx->http_auth_method == HTTP_AUTH_METHOD_BEARER && ctx->bearer_token[0] != '\0') {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
        curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, ctx->bearer_token);
    }
}

/* The body goes to next(next_data), through the counting callback when the request has a limit. A
 * body kept in memory always has one, the capture size: a body that does not fit ends the transfer
 * instead of being read, and dropped, without end. */
void setBodyWriter(CURL *curl, CURL_CTX *ctx, BodySink *sink, BodyWriter next, void *next_data, bool in_memory)
{
    long long limit = ctx->download_limited ? ctx->download_limit : kCaptureMax;
    if (in_memory && limit >= kCaptureMax) {
        *sink = BodySink{ctx, next, next_data, kCaptureMax, true};
    } else if (ctx->download_limited) {
        *sink = BodySink{ctx, next, next_data, limit, false};
    } else {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, next);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, next_data);
        return;
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_data_callback_bounded);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
    /* libcurl refuses an announced length over the limit before any byte arrives (0: no limit). */
    if (sink->limit > 0)
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink->limit));
}

/* The overall deadline of a request in seconds: QMC_TRANSFER_TIMEOUT when it holds a whole positive
 * number, else the one its caller set, else the default for the kind of request. */
long transferTimeout(const CURL_CTX *ctx, bool to_file)
{
    char value[kEnvNumberMax];
    size_t len = 0;
    if (getgenv_s(&len, value, sizeof value, "QMC_TRANSFER_TIMEOUT") == 0 && value[0] != '\0') {
        char *end = NULL;
        long seconds = strtol(value, &end, 10);
        if (*end == '\0' && seconds > 0 && value[0] >= '0' && value[0] <= '9')
            return seconds;
    }
    if (ctx->timeout_s > 0)
        return ctx->timeout_s;
    return to_file ? QMC_MGR_CURL_DOWNLOAD_TIMEOUT_S : QMC_MGR_CURL_TIMEOUT_S;
}

bool token68Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '+' || c == '/';
}

/* RFC 6750 token68: 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"=". */
bool token68(const char *token, size_t len)
{
    size_t i = 0;
    while (i < len && token68Char(token[i]))
        ++i;
    if (i == 0)
        return false;
    while (i < len && token[i] == '=')
        ++i;
    return i == len;
}

/* Opens the download file; big (or unbounded) downloads get big write and receive buffers. */
bool downloadFileOpen(CURL *curl, CURL_CTX *ctx, StreamBuffer *buffer)
{
    ctx->stream = fopen(ctx->file_name, "wb");
    if (ctx->stream == NULL) {
        qmcMgrErr("open file %s failed\n", ctx->file_name);
        return false;
    }
    if (!ctx->download_limited || ctx->download_limit > static_cast<long long>(kStreamBuffer)) {
        buffer->p = static_cast<char *>(malloc(kStreamBuffer));
        if (buffer->p != NULL)
            setvbuf(ctx->stream, buffer->p, _IOFBF, kStreamBuffer);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kCurlBuffer);
    }
    return true;
}

/* Settings of every request; false when the download file cannot be opened. */
bool curlCtxInitCommon(CURL *curl, const char *url, CURL_CTX *ctx, HTTP_HEADER *header, POST_DATA *post_data,
                       BodySink *sink, StreamBuffer *buffer)
{
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    /* Bounds of every transfer: a few redirects, within http and https, and no endless stall. */
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, QMC_MGR_CURL_MAX_REDIRS);
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, QMC_MGR_CURL_CONNECT_TIMEOUT_S);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, QMC_MGR_CURL_LOW_SPEED_LIMIT);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, QMC_MGR_CURL_LOW_SPEED_TIME_S);
    bool to_file = ctx->http_request_method != HTTP_REQUEST_METHOD_HEAD && ctx->save_to_file;
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, transferTimeout(ctx, to_file));

    if (ctx->http_request_method == HTTP_REQUEST_METHOD_HEAD) {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (ctx->save_to_file) {
        if (!downloadFileOpen(curl, ctx, buffer))
            return false;
        setBodyWriter(curl, ctx, sink, write_data_callback_file, ctx->stream, false);
    } else {
        /* The body buffer may still hold an earlier answer (a token): it is wiped, so an empty body
         * reads as empty rather than as the previous one. */
        curlCtxRespBodyWipe(ctx);
        setBodyWriter(curl, ctx, sink, write_data_callback_buffer, &ctx->response_body, true);
    }
    if (ctx->http_request_method == HTTP_REQUEST_METHOD_POST && post_data != NULL) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_data_callback);
        curl_easy_setopt(curl, CURLOPT_READDATA, post_data);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_data->size));
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_data_callback_buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ctx->response_header);
    setCredentials(curl, ctx, header);
    if (header != NULL)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header->list);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, static_cast<long>(ctx->verbose));
    if (ctx->verbose)
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, traceCallback);
    return true;
}

/* Step 8 of every request, whatever its outcome; false when the download file could not be
 * written out in full (its last buffered bytes are written by the fclose). */
bool requestFinish(CURL_CTX *ctx)
{
    bool written = true;
    if (ctx->stream != NULL) {
        if (fclose(ctx->stream) != 0) {
            qmcMgrErr("write file %s failed\n", ctx->file_name);
            written = false;
        }
        ctx->stream = NULL;
    }
    ctx->save_to_file = FALSE;
    ctx->download_limited = FALSE;
    ctx->timeout_s = 0;
    ctx->response_header.size = 0;
    ctx->response_body.size = 0;
    curl_global_cleanup();
    return written;
}

STATUS curlRequest(const char *url, CURL_CTX *ctx, HTTP_HEADER *header, POST_DATA *post_data, bool https)
{
    /* The memory functions take effect when this is libcurl's first initialisation in the process. */
    curl_global_init_mem(CURL_GLOBAL_ALL, malloc, wipingFree, wipingRealloc, wipingStrdup, calloc);
    CURL *curl = curl_easy_init();
    if (curl == NULL) {
        requestFinish(ctx);
        return ERROR;
    }
    char cainfo[kEnvPathMax];
    char capath[kEnvPathMax];
    char errbuf[CURL_ERROR_SIZE];
    BodySink sink = {ctx, NULL, NULL, 0, false};
    StreamBuffer buffer; /* declared before the request ends: it outlives the download file */
    ctx->download_size = 0;
    ctx->body_over_limit = FALSE;
    if (!curlCtxInitCommon(curl, url, ctx, header, post_data, &sink, &buffer)) {
        curl_easy_cleanup(curl);
        requestFinish(ctx);
        return ERROR;
    }
    if (https)
        setTlsOptions(curl, ctx, cainfo, capath);
    errbuf[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

    STATUS status = OK;
    ctx->curl_errno = curl_easy_perform(curl);
    if (ctx->curl_errno != CURLE_OK) {
        ctx->http_response_code = 0;
        status = ERROR;
        if (ctx->curl_errno == CURLE_FILESIZE_EXCEEDED) {
            ctx->body_over_limit = TRUE;
            bodyTooLarge(&sink);
        }
        qmcMgrErr("libcurl error %d: %s, %s\n", ctx->curl_errno, curl_easy_strerror(ctx->curl_errno), errbuf);
        /* The whole header of a response whose body was too large did arrive: its status stays. */
        if (ctx->body_over_limit)
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ctx->http_response_code);
    } else {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        ctx->http_response_code = code;
    }
    curl_easy_cleanup(curl);
    if (!requestFinish(ctx))
        status = ERROR;
    return status;
}

STATUS qmcMgrCurlMethodByHTTP(const char *url, CURL_CTX *ctx, HTTP_HEADER *header, POST_DATA *post_data)
{
    return curlRequest(url, ctx, header, post_data, false);
}

STATUS qmcMgrCurlMethodByHTTPS(const char *url, CURL_CTX *ctx, HTTP_HEADER *header, POST_DATA *post_data)
{
    return curlRequest(url, ctx, header, post_data, true);
}

STATUS qmcMgrCurlMethodCommon(const char *url, CURL_CTX *ctx, HTTP_HEADER *header, POST_DATA *post_data)
{
    if (url == NULL || ctx == NULL)
        return ERROR;
    qmcMgrOut("Requesting %s\n", url);
    const char *colon = strchr(url, ':');
    if (colon == NULL)
        return ERROR;
    size_t len = static_cast<size_t>(colon - url);
    if (len >= kSchemeMax) {
        qmcMgrErr("transfer_protocol length is too long\n");
        return ERROR;
    }
    char scheme[kSchemeMax];
    memcpy(scheme, url, len);
    scheme[len] = '\0';
    TRANSFER_PROTOCOL protocol;
    if (strcmp(scheme, "http") == 0) {
        protocol = TRANSFER_PROTOCOL_HTTP;
    } else if (strcmp(scheme, "https") == 0) {
        protocol = TRANSFER_PROTOCOL_HTTPS;
    } else {
        qmcMgrErr("unknown transfer transport protocol %s\n", scheme);
        return ERROR;
    }
    for (const TRANSFER_PROTOCOL_HANDLER &row : transferProtocolHandlerMap)
        if (row.protocol == protocol && row.handler != NULL)
            return row.handler(url, ctx, header, post_data);
    return ERROR;
}

STATUS lengthCheckedCopy(char *dst, size_t dst_size, const char *src, size_t len, const char *too_long,
                         bool set_errno)
{
    if (src == NULL || len == 0) {
        if (set_errno)
            errnoSet(QMC_MGR_ERR_INVALID_ARG);
        return ERROR;
    }
    if (len >= dst_size) {
        if (set_errno)
            errnoSet(QMC_MGR_ERR_INVALID_ARG);
        qmcMgrErr("%s", too_long);
        return ERROR;
    }
    memcpy(dst, src, len);
    memset(dst + len, 0, dst_size - len);
    return OK;
}

} // namespace

extern "C" {

void qmcMgrWipe(void *p, size_t n)
{
    if (p != NULL && n != 0)
        explicit_bzero(p, n);
}

void qmcMgrJsonStringsWipe(void *json)
{
    json_t *value = static_cast<json_t *>(json);
    if (json_is_string(value)) {
        qmcMgrWipe(const_cast<char *>(json_string_value(value)), json_string_length(value));
    } else if (json_is_object(value)) {
        const char *key;
        json_t *member;
        json_object_foreach(value, key, member) qmcMgrJsonStringsWipe(member);
    } else if (json_is_array(value)) {
        size_t i;
        json_t *element;
        json_array_foreach(value, i, element) qmcMgrJsonStringsWipe(element);
    }
}

void qmcMgrJsonWipingFreeInstall(void)
{
    json_malloc_t m = NULL;
    json_free_t f = NULL;
    json_get_alloc_funcs(&m, &f);
    if (m == malloc && f == free)
        json_set_alloc_funcs(malloc, wipingFree);
}

CURL_CTX *curlCtxCreate(void)
{
    CURL_CTX *ctx = static_cast<CURL_CTX *>(calloc(1, sizeof(CURL_CTX)));
    if (ctx == NULL)
        qmcMgrErr("malloc failed for CURL_CTX\n");
    return ctx;
}

void curlCtxDelete(CURL_CTX *ctx)
{
    if (ctx == NULL)
        return;
    if (ctx->stream != NULL)
        fclose(ctx->stream);
    qmcMgrWipe(ctx, sizeof *ctx);
    free(ctx);
}

BOOL curlCtxSecureGet(CURL_CTX *ctx) { return ctx->secure; }
const char *curlCtxUserNameGet(CURL_CTX *ctx) { return ctx->user; }
const char *curlCtxUserPwdGet(CURL_CTX *ctx) { return ctx->password; }
const char *curlCtxRespHeaderGet(CURL_CTX *ctx) { return ctx->response_header.str; }
const char *curlCtxRespBodyGet(CURL_CTX *ctx) { return ctx->response_body.str; }
CURLcode curlCtxErrnoGet(CURL_CTX *ctx) { return ctx->curl_errno; }
long curlCtxHttpRespCodeGet(CURL_CTX *ctx) { return ctx->http_response_code; }
BOOL curlCtxBodyOverLimitGet(CURL_CTX *ctx) { return ctx->body_over_limit; }

STATUS curlCtxUserNameSet(CURL_CTX *ctx, const char *user_name, size_t user_name_len)
{
    return lengthCheckedCopy(ctx->user, sizeof ctx->user, user_name, user_name_len,
                             "user_name_len is too long\n", true);
}

STATUS curlCtxUserPwdSet(CURL_CTX *ctx, const char *user_pwd, size_t user_pwd_len)
{
    return lengthCheckedCopy(ctx->password, sizeof ctx->password, user_pwd, user_pwd_len,
                             "user_pwd_len is too long\n", true);
}

STATUS curlCtxBearerTokenSet(CURL_CTX *ctx, const char *token, size_t token_len)
{
    /* A token with a blank, a control character or a line break would change the request it rides
     * in; the registry's answer is not trusted to be well-formed. */
    if (token != NULL && token_len != 0 && token_len < sizeof ctx->bearer_token && !token68(token, token_len)) {
        qmcMgrErr("token is not a valid bearer token\n");
        return ERROR;
    }
    return lengthCheckedCopy(ctx->bearer_token, sizeof ctx->bearer_token, token, token_len,
                             "token_len is too long\n", false);
}

STATUS curlCtxFileNameSet(CURL_CTX *ctx, const char *file_name, size_t file_name_len)
{
    if (lengthCheckedCopy(ctx->file_name, sizeof ctx->file_name, file_name, file_name_len,
                          "file_name_len is too long\n", false) != OK)
        return ERROR;
    ctx->save_to_file = TRUE;
    return OK;
}

STATUS curlCtxDownloadLimitSet(CURL_CTX *ctx, long long limit)
{
    if (limit < 0)
        return ERROR;
    ctx->download_limit = limit;
    ctx->download_limited = TRUE;
    return OK;
}

STATUS curlCtxTimeoutSet(CURL_CTX *ctx, long seconds)
{
    if (seconds <= 0 || seconds > QMC_MGR_CURL_TIMEOUT_MAX_S)
        return ERROR;
    ctx->timeout_s = seconds;
    return OK;
}

void curlCtxAuthMethodSet(CURL_CTX *ctx, HTTP_AUTH_METHOD method) { ctx->http_auth_method = method; }
void curlCtxSecureSet(CURL_CTX *ctx, BOOL secure) { ctx->secure = secure; }
void curlCtxVerboseSet(CURL_CTX *ctx, int verbose) { ctx->verbose = verbose; }

void curlCtxRespBodyWipe(CURL_CTX *ctx)
{
    qmcMgrWipe(ctx->response_body.str, sizeof ctx->response_body.str);
    ctx->response_body.size = 0;
}

json_t *curlCtxRespBodyJsonLoad(CURL_CTX *ctx)
{
    /* A body cut at the capture size is not the answer, even where its first part parses. */
    if (ctx->body_over_limit)
        return NULL;
    json_error_t jerr;
    return json_loads(ctx->response_body.str, JSON_REJECT_DUPLICATES, &jerr);
}

STATUS qmcMgrCurlGet(const char *url, CURL_CTX *ctx, HTTP_HEADER *header)
{
    if (ctx == NULL)
        return ERROR;
    ctx->http_request_method = HTTP_REQUEST_METHOD_GET;
    return qmcMgrCurlMethodCommon(url, ctx, header, NULL);
}

STATUS qmcMgrCurlHead(const char *url, CURL_CTX *ctx, HTTP_HEADER *header)
{
    if (ctx == NULL)
        return ERROR;
    ctx->http_request_method = HTTP_REQUEST_METHOD_HEAD;
    return qmcMgrCurlMethodCommon(url, ctx, header, NULL);
}

STATUS qmcMgrCurlPost(const char *url, CURL_CTX *ctx, POST_DATA *post_data, HTTP_HEADER *header)
{
    if (ctx == NULL)
        return ERROR;
    ctx->http_request_method = HTTP_REQUEST_METHOD_POST;
    return qmcMgrCurlMethodCommon(url, ctx, header, post_data);
}

size_t write_data_callback_buffer(void *buffer, size_t size, size_t nmemb, void *response)
{
    HTTP_RESPONSE *resp = static_cast<HTTP_RESPONSE *>(response);
    size_t n = size * nmemb;
    /* A chunk that would not fit is dropped but reported consumed, so the transfer goes on. */
    if (resp->size + n >= sizeof resp->str)
        return n;
    memcpy(resp->str + resp->size, buffer, n);
    resp->size += n;
    resp->str[resp->size] = '\0';
    return n;
}

size_t write_data_callback_file(void *buffer, size_t size, size_t nmemb, void *stream)
{
    if (stream == NULL)
        return size * nmemb;
    return fwrite(buffer, size, nmemb, static_cast<FILE *>(stream)) * size;
}

size_t read_data_callback(void *buffer, size_t size, size_t nmemb, void *post_data)
{
    POST_DATA *post = static_cast<POST_DATA *>(post_data);
    size_t n = size * nmemb;
    if (n > post->size)
        n = post->size;
    if (n == 0)
        return 0;
    memcpy(buffer, post->data, n);
    post->data += n;
    post->size -= n;
    return n;
}

} // extern "C"
