/* qmcMgrHttpLib: the container manager's small HTTP helpers - the list of extra request header lines
 * handed to the transfer functions, lookup of one header value and of the bearer challenge in captured
 * response header text, and the reason phrases of HTTP status codes. */
#ifndef QMC_MGR_HTTP_LIB_H
#define QMC_MGR_HTTP_LIB_H

#include <stddef.h>

#include "qmcMgrLib.h"

#include "quilmar.h"
struct curl_slist;

#ifdef __cplusplus
extern "C" {
#endif

/* Ordered list of request header lines ("Name: value"); the lines are copied when appended. */
typedef struct HttpHeaderSt {
    struct curl_slist *list;
} HTTP_HEADER;

typedef struct ResponseCodeSt {
    long code_id;
    const char *code_string;
} RESPONSE_CODE;

HTTP_HEADER *httpHeaderCreate(void);
/* OK when the line was copied into the list; ERROR for a NULL argument or no memory. */
STATUS httpHeaderAppend(HTTP_HEADER *header, const char *line);
void httpHeaderFree(HTTP_HEADER *header);

/* Copies the value of the first field whose name occurs (case-insensitively) in header_text. */
STATUS httpHeaderValGet(const char *header_text, const char *field, char *value, size_t value_size);

/* Reads scheme, realm and service of the "www-authenticate: " challenge in header_text. */
STATUS httpHeaderAuthGet(const char *header_text, char *scheme, size_t scheme_size, char *realm,
                         size_t realm_size, char *service, size_t service_size);

/* Reason phrase of an HTTP status, or "Unknown response code". */
const char *httpResponseCodeStrGet(long code);

#ifdef __cplusplus
}
#endif

#endif
