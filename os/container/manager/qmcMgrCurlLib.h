/* qmcMgrCurlLib: one HTTP or HTTPS request at a time (GET, HEAD or POST) through libcurl's easy
 * interface on behalf of a transfer context CURL_CTX, which carries credentials, the TLS switch,
 * tracing, an optional download file and, after each request, the captured response. */
#ifndef QMC_MGR_CURL_LIB_H
#define QMC_MGR_CURL_LIB_H

#include <stddef.h>
#include <stdio.h>

#include <curl/curl.h>

#include "qmcMgrHttpLib.h"
#include "qmcMgrLib.h"

#include "quilmar.h"
#ifdef __cplusplus
extern "C" {
#endif

#define QMC_MGR_CURL_USER_MAX 256
#define QMC_MGR_CURL_PWD_MAX 4096
#define QMC_MGR_CURL_TOKEN_MAX 4096
#define QMC_MGR_CURL_FILE_NAME_MAX 1024
#define QMC_MGR_HTTP_RESPONSE_MAX 8192

typedef enum {
    HTTP_AUTH_METHOD_BASIC = 0,
    HTTP_AUTH_METHOD_DIGEST = 1, /* declared, never acted on */
    HTTP_AUTH_METHOD_BEARER = 2
} HTTP_AUTH_METHOD;

typedef enum {
    HTTP_REQUEST_METHOD_GET = 0,
    HTTP_REQUEST_METHOD_HEAD = 1,
    HTTP_REQUEST_METHOD_POST = 2,
    HTTP_REQUEST_METHOD_PUT = 3 /* declared; no request function sets it */
} HTTP_REQUEST_METHOD;

typedef enum {
    TRANSFER_PROTOCOL_HTTP = 0,
    TRANSFER_PROTOCOL_HTTPS = 1,
    TRANSFER_PROTOCOL_FTP = 2,
    TRANSFER_PROTOCOL_UNKNOWN = 3
} TRANSFER_PROTOCOL;

/* Captured response text of the last request: at most 8191 bytes and a NUL. */
typedef struct HttpResponseSt {
    char str[QMC_MGR_HTTP_RESPONSE_MAX];
    size_t size;
} HTTP_RESPONSE;

/* Request body of a POST; the read callback advances both fields. */
typedef struct PostDataSt {
    const char *data;
    size_t size;
} POST_DATA;

typedef struct CurlCtxSt {
    HTTP_AUTH_METHOD http_auth_method;
    char user[QMC_MGR_CURL_USER_MAX];
    char password[QMC_MGR_CURL_PWD_MAX];
    char bearer_token[QMC_MGR_CURL_TOKEN_MAX];
    HTTP_REQUEST_METHOD http_request_method;
    BOOL secure;
    int verbose;
    BOOL save_to_file;
    char file_name[QMC_MGR_CURL_FILE_NAME_MAX];
    FILE *stream;
    HTTP_RESPONSE response_header;
    HTTP_RESPONSE response_body;
    CURLcode curl_errno;
    long http_response_code;
    /* Bound of the next request's body (curlCtxDownloadLimitSet), cleared after every request like
     * save_to_file: a body of more than download_limit bytes ends the transfer with an error. */
    BOOL download_limited;
    long long download_limit;
    long long download_size; /* body bytes received by the current request */
    /* The last request stopped because its body passed its limit (the download limit, or the
     * capture size of a body kept in memory); the status of that response stays readable. */
    BOOL body_over_limit;
    /* Overall deadline of the next request in seconds (curlCtxTimeoutSet), 0 for the default of its
     * kind; cleared after every request like download_limit. */
    long timeout_s;
} CURL_CTX;

typedef STATUS (*TRANSFER_PROTOCOL_FUNC)(const char *url, CURL_CTX *ctx, HTTP_HEADER *header,
                                         POST_DATA *post_data);

typedef struct TransferProtocolHandlerSt {
    TRANSFER_PROTOCOL protocol;
    TRANSFER_PROTOCOL_FUNC handler;
} TRANSFER_PROTOCOL_HANDLER;

/* Limits the transfer puts on every request. */
#define QMC_MGR_CURL_MAX_REDIRS 8L
#define QMC_MGR_CURL_CONNECT_TIMEOUT_S 30L
#define QMC_MGR_CURL_LOW_SPEED_LIMIT 1L  /* bytes per second ... */
#define QMC_MGR_CURL_LOW_SPEED_TIME_S 60L /* ... below which for this long ends the transfer */
/* Overall deadline of one request, connection included: a body kept in memory (at most 8191 bytes)
 * or none, and a download to a file whose caller set no deadline of its own (curlCtxTimeoutSet).
 * The global environment variable QMC_TRANSFER_TIMEOUT (a whole number of seconds, read for every
 * request) replaces all of them. */
#define QMC_MGR_CURL_TIMEOUT_S 60L
#define QMC_MGR_CURL_DOWNLOAD_TIMEOUT_S 3600L
/* Deadlines a caller may set: at most a day (libcurl takes no more than INT_MAX milliseconds). */
#define QMC_MGR_CURL_TIMEOUT_MAX_S 86400L
/* Slowest rate at which a download of known size is still waited for, in bytes per second: a blob's
 * deadline is QMC_MGR_CURL_TIMEOUT_S plus its size at this rate. */
#define QMC_MGR_CURL_FLOOR_RATE (32LL * 1024)

CURL_CTX *curlCtxCreate(void);
/* Overwrites the whole context (credentials included) with zeros and frees it; NULL is ignored. */
void curlCtxDelete(CURL_CTX *ctx);

BOOL curlCtxSecureGet(CURL_CTX *ctx);
const char *curlCtxUserNameGet(CURL_CTX *ctx);
const char *curlCtxUserPwdGet(CURL_CTX *ctx);
const char *curlCtxRespHeaderGet(CURL_CTX *ctx);
const char *curlCtxRespBodyGet(CURL_CTX *ctx);
CURLcode curlCtxErrnoGet(CURL_CTX *ctx);
long curlCtxHttpRespCodeGet(CURL_CTX *ctx);
/* TRUE when the last request failed because its body passed its limit; its HTTP status is then
 * still that of the response (curlCtxHttpRespCodeGet), so callers can tell an error status from an
 * answer too large to take. */
BOOL curlCtxBodyOverLimitGet(CURL_CTX *ctx);

STATUS curlCtxUserNameSet(CURL_CTX *ctx, const char *user_name, size_t user_name_len);
STATUS curlCtxUserPwdSet(CURL_CTX *ctx, const char *user_pwd, size_t user_pwd_len);
/* Also refuses a token that is not token68 text (letters, digits, "-._~+/", then any '='): the
 * token goes into a request header line. */
STATUS curlCtxBearerTokenSet(CURL_CTX *ctx, const char *token, size_t token_len);
STATUS curlCtxFileNameSet(CURL_CTX *ctx, const char *file_name, size_t file_name_len);
/* Bounds the body of the next GET or POST of this context to limit bytes (0 allows only an empty
 * body): once more has arrived the transfer stops, "download exceeds its size of %lld bytes\n" is
 * printed and the request fails. A negative limit is refused (ERROR, no error number). */
STATUS curlCtxDownloadLimitSet(CURL_CTX *ctx, long long limit);
/* Sets the overall deadline of the next request of this context to seconds (1 to
 * QMC_MGR_CURL_TIMEOUT_MAX_S, else ERROR without an error number); QMC_TRANSFER_TIMEOUT still wins. */
STATUS curlCtxTimeoutSet(CURL_CTX *ctx, long seconds);
void curlCtxAuthMethodSet(CURL_CTX *ctx, HTTP_AUTH_METHOD method);
void curlCtxSecureSet(CURL_CTX *ctx, BOOL secure);
void curlCtxVerboseSet(CURL_CTX *ctx, int verbose);

/* Wipes the captured body text (it may hold a token) with a write the optimiser keeps. */
void curlCtxRespBodyWipe(CURL_CTX *ctx);

/* Parses the captured body as one JSON document; NULL when it is not JSON or names a key twice in
 * one object (readers that keep the first or the last of them would see different documents). */
struct json_t *curlCtxRespBodyJsonLoad(CURL_CTX *ctx);

/* Requests. OK means libcurl performed the transfer; the HTTP status is read with
 * curlCtxHttpRespCodeGet. They set no error number (callers set 0xe00001 on ERROR). */
STATUS qmcMgrCurlGet(const char *url, CURL_CTX *ctx, HTTP_HEADER *header);
STATUS qmcMgrCurlHead(const char *url, CURL_CTX *ctx, HTTP_HEADER *header);
STATUS qmcMgrCurlPost(const char *url, CURL_CTX *ctx, POST_DATA *post_data, HTTP_HEADER *header);

/* Callbacks, exposed for tests. */
size_t write_data_callback_buffer(void *buffer, size_t size, size_t nmemb, void *response);
size_t write_data_callback_file(void *buffer, size_t size, size_t nmemb, void *stream);
size_t read_data_callback(void *buffer, size_t size, size_t nmemb, void *post_data);

/* Overwrites n bytes at p with zeros; the compiler may not drop it as a dead store. */
void qmcMgrWipe(void *p, size_t n);

/* Overwrites every string value of a parsed JSON document (a json_t *) before it is released. */
void qmcMgrJsonStringsWipe(void *json);

/* Makes jansson overwrite every block it frees (the parser's scratch text of a token answer
 * included), unless the program gave jansson allocators of its own. Called before a document that
 * holds a secret is parsed; stays on. */
void qmcMgrJsonWipingFreeInstall(void);

#ifdef __cplusplus
}
#endif

#endif
