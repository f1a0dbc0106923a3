/* qmcMgrHttpLib: extra request header lines, header value and challenge lookup in captured response
 * header text, and the reason phrases of HTTP status codes. */
#include "qmcMgrHttpLib.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <curl/curl.h>

#include "qmcMgrPrint.h"

namespace {

// The lookup scans this table row by row, so neither the order nor the gaps matter to it. A status
// without a row, such as 306 or 418, gets the fallback text. Each code should appear once, because
// the first matching row wins.
const RESPONSE_CODE response_code_table[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Kept as an array so that sizeof gives its length: 19 bytes with the NUL, hence 18 characters to
// skip. The colon and one blank belong to the match. Its case does not matter, as the search
// ignores case.
const char auth_prefix[] = "www-authenticate: ";

/* Copies [begin, end) into buf when it is shorter than buf_size. */
bool copySpan(const char *begin, const char *end, char *buf, size_t buf_size)
{
    size_t len = static_cast<size_t>(end - begin);
    // A length equal to buf_size is refused too, since the NUL needs a byte: a 32-byte buffer
    // takes at most 31 characters. On refusal buf keeps its former content.
    if (len >= buf_size)
        return false;
    memcpy(buf, begin, len);
    buf[len] = '\0';
    return true;
}

/* Quoted parameter value: 'name' followed by '"', value up to the next '"'. */
enum QuotedResult { QUOTED_OK, QUOTED_MISSING, QUOTED_FORMAT, QUOTED_TOO_LONG };

// The name must include the equals sign and the opening quote, as in realm=", so that the value
// starts right behind the match. Once the name is found, *value_start is set even if the closing
// quote is missing or the value is too long; with QUOTED_MISSING it stays untouched.
QuotedResult quotedParamGet(const char *from, const char *name, char *buf, size_t buf_size,
                            const char **value_start)
{
    const char *p = strstr(from, name);
    if (p == NULL)
        return QUOTED_MISSING;
    const char *begin = p + strlen(name);
    *value_start = begin;
    const char *end = strchr(begin, '"');
    if (end == NULL)
        return QUOTED_FORMAT;
    return copySpan(begin, end, buf, buf_size) ? QUOTED_OK : QUOTED_TOO_LONG;
}

} // namespace

extern "C" {

HTTP_HEADER *httpHeaderCreate(void)
{
    // Zeroed memory leaves list NULL, which libcurl takes as an empty list, so a new header can be
    // appended to or freed at once.
    HTTP_HEADER *header = static_cast<HTTP_HEADER *>(calloc(1, sizeof(HTTP_HEADER)));
    if (header == NULL)
        qmcMgrErr("malloc failed for header\n");
    return header;
}

STATUS httpHeaderAppend(HTTP_HEADER *header, const char *line)
{
    if (header == NULL || line == NULL)
        return ERROR;
    // The result goes through a local variable because curl_slist_append returns NULL on failure
    // and leaves the old list intact. Assigning it directly would lose the lines already
    // collected.
    struct curl_slist *list = curl_slist_append(header->list, line);
    if (list == NULL)
        return ERROR;
    header->list = list;
    return OK;
}

void httpHeaderFree(HTTP_HEADER *header)
{
    if (header == NULL)
        return;
    // Releases the nodes together with their copied lines; a NULL list is accepted.
    curl_slist_free_all(header->list);
    free(header);
}

// Takes the text between the colon plus one blank and the next CRLF: "Content-Length: 42\r\n"
// yields "42". On every ERROR, value is left as it was.
STATUS httpHeaderValGet(const char *header_text, const char *field, char *value, size_t value_size)
{
    if (header_text == NULL || field == NULL || value == NULL || value_size == 0)
        return ERROR;
    const char *p = strcasestr(header_text, field);
    if (p == NULL) {
        qmcMgrErr("no %s field found in the HTTP response\n", field);
        return ERROR;
    }
    const char *colon = strchr(p, ':');
    /* The value starts after ": "; a field that ends right at its colon has nothing after it. */
    if (colon == NULL || colon[1] == '\0') {
        qmcMgrErr("%s field value format error in the HTTP response\n", field);
        return ERROR;
    }
    const char *begin = colon + 2;
    // Without this case begin would point at the '\n', and the search for CRLF would run on to the
    // end of the following line, returning that line as the value.
    if (colon[1] == '\r' && colon[2] == '\n')
        begin = colon + 1; /* "Field:\r\n": an empty value */
    const char *end = strstr(begin, "\r\n");
    // A value counts only when its CRLF is present, so text that ends in mid-line gives an error
    // instead of a shortened value.
    if (end == NULL) {
        qmcMgrErr("%s field value format error in the HTTP response\n", field);
        return ERROR;
    }
    if (!copySpan(begin, end, value, value_size)) {
        qmcMgrErr("The value's length for field %s is too long in the HTTP response\n", field);
        return ERROR;
    }
    return OK;
}

// Fills scheme, realm and service in that order and stops at the first failure, keeping what was
// already copied. challengeAnswer depends on this: for a Basic challenge without a service it gets
// ERROR, yet still reads "Basic" from scheme.
STATUS httpHeaderAuthGet(const char *header_text, char *scheme, size_t scheme_size, char *realm,
                         size_t realm_size, char *service, size_t service_size)
{
    if (header_text == NULL || scheme == NULL || realm == NULL || service == NULL || scheme_size == 0 ||
        realm_size == 0 || service_size == 0)
        return ERROR;
    const char *p = strcasestr(header_text, auth_prefix);
    if (p == NULL) {
        qmcMgrErr("no www-authenticate field found in the HTTP response\n");
        return ERROR;
    }
    const char *scheme_start = p + sizeof auth_prefix - 1;
    const char *blank = strchr(scheme_start, ' ');
    if (blank == NULL) {
        qmcMgrErr("www-authenticate field value format error in the HTTP response\n");
        return ERROR;
    }
    if (!copySpan(scheme_start, blank, scheme, scheme_size)) {
        qmcMgrErr("auth_method length is too long in the HTTP response\n");
        return ERROR;
    }
    const char *realm_start = NULL;
    // Each outcome but QUOTED_OK returns, so realm_start is set whenever the service search below
    // is reached.
    switch (quotedParamGet(scheme_start, "realm=\"", realm, realm_size, &realm_start)) {
    case QUOTED_MISSING:
        qmcMgrErr("no realm found in the HTTP response\n");
        return ERROR;
    case QUOTED_FORMAT:
        qmcMgrErr("www-authenticate field value format error in the HTTP response\n");
        return ERROR;
    case QUOTED_TOO_LONG:
        qmcMgrErr("auth_url length is too long in the HTTP response\n");
        return ERROR;
    case QUOTED_OK:
        break;
    }
    const char *service_start = NULL;
    // The search continues from the start of the realm's value, so service is found only when it
    // comes after realm.
    switch (quotedParamGet(realm_start, "service=\"", service, service_size, &service_start)) {
    case QUOTED_MISSING:
        qmcMgrErr("no service found in the HTTP response\n");
        return ERROR;
    case QUOTED_FORMAT:
        qmcMgrErr("www-authenticate field value format error in the HTTP response\n");
        return ERROR;
    case QUOTED_TOO_LONG:
        qmcMgrErr("auth_service length is too long in the HTTP response\n");
        return ERROR;
    case QUOTED_OK:
        break;
    }
    return OK;
}

// Returns a string constant in every case, never NULL, so callers can print it directly and must
// not free it.
const char *httpResponseCodeStrGet(long code)
{
    for (const RESPONSE_CODE &row : response_code_table)
        if (row.code_id == code)
            return row.code_string;
    return "Unknown response code";
}

} // extern "C"
