/* Header value lookup, bearer challenge parsing, reason phrases and the request header list. */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <curl/curl.h>

#include "qmcMgrHttpLib.h"

namespace {

/* A test name from a case's name: every character but letters and digits becomes '_'. */
std::string caseName(const char *name)
{
    // Works on a copy, since googletest takes only letters, digits and '_' in a parameterised
    // test's name: "missing field" becomes "missing_field". Names must also stay unique within a
    // table, so two cases may not differ in punctuation alone.
    std::string n = name;
    for (auto &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}

// One lookup: size is the capacity passed for the output buffer, terminator included, and a null
// value means the buffer is not compared afterwards.
struct ValCase {
    const char *name;
    const char *header;
    const char *field;
    size_t size;
    STATUS status;
    const char *value;
};

/* Test listings show the case by its name instead of a byte dump of the record. */
void PrintTo(const ValCase &c, std::ostream *os)
{
    *os << c.name;
}

// The two size-6 rows mark the limit: "12345" and its terminator fill 6 bytes and fit, while
// "123456" would need 7 and must give ERROR. The empty-value row expects "" with OK, so skipping
// blanks after the colon must not run over the line end and return text from the "Next" line.
const ValCase kValCases[] = {
    {"plain", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", "content-type", 64, OK,
     "application/json"},
    {"any capitalisation", "HTTP/1.1 200 OK\r\nDOCKER-content-Digest: sha256:abc\r\n", "docker-content-digest", 64,
     OK, "sha256:abc"},
    /* The search is not anchored at a line start: the first occurrence wins. */
    {"first occurrence inside another name",
     "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nContent-Type: text/plain\r\n", "content-type", 64, OK,
     "nosniff"},
    {"value one shorter than the buffer", "A: 12345\r\n", "a", 6, OK, "12345"},
    {"value as long as the buffer", "A: 123456\r\n", "a", 6, ERROR, nullptr},
    {"missing field", "HTTP/1.1 200 OK\r\nA: b\r\n", "content-type", 64, ERROR, nullptr},
    {"no colon after the name", "HTTP/1.1 200 OK\r\ncontent-type\r\n", "content-type", 64, ERROR, nullptr},
    {"no line end after the value", "Content-Type: text/plain", "content-type", 64, ERROR, nullptr},
    {"colon at the very end", "Content-Type:", "content-type", 64, ERROR, nullptr},
    {"colon and blank at the very end", "Content-Type: ", "content-type", 64, ERROR, nullptr},
    {"empty value stays on its line", "Content-Type:\r\nNext: x\r\n", "content-type", 64, OK, ""},
    {"last line of a redirect chain", "HTTP/1.1 302 Found\r\nLocation: /b\r\n\r\nHTTP/1.1 200 OK\r\n", "location",
     64, OK, "/b"},
};

class HeaderValue : public ::testing::TestWithParam<ValCase> {};

TEST_P(HeaderValue, FindsTheFirstOccurrence)
{
    const ValCase &c = GetParam();
    char value[128];
    // The filler keeps stray zero bytes from passing as a terminator. Without it the row expecting
    // "" could succeed although nothing was written.
    memset(value, 'Z', sizeof value);
    // The callee is told c.size as the capacity, so a row above 128 would let it write past the
    // array; the assertion ends the test before the call.
    ASSERT_LE(c.size, sizeof value);
    EXPECT_EQ(httpHeaderValGet(c.header, c.field, value, c.size), c.status);
    if (c.value != nullptr) {
        EXPECT_STREQ(value, c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HeaderValue, ::testing::ValuesIn(kValCases),
                         [](const auto &info) { return caseName(info.param.name); });

// Null in scheme, realm or service means that output is not compared. realm_size is last and has a
// default, so a row names it only to shrink the realm buffer.
struct AuthCase {
    const char *name;
    const char *header;
    STATUS status;
    const char *scheme, *realm, *service;
    size_t realm_size = 2048;
};

void PrintTo(const AuthCase &c, std::ostream *os)
{
    *os << c.name;
}

// Failing rows also pin down what was filled in before the failure: with the service placed before
// the realm, scheme and realm are still delivered and only the service is missed. The length rows
// overflow one buffer each: a 10-character realm needs 11 bytes but gets 10, and the 36-letter
// scheme exceeds the 32-byte array.
const AuthCase kAuthCases[] = {
    {"bearer", "HTTP/1.1 401 Unauthorized\r\nWww-Authenticate: Bearer realm=\"https://auth/token\",service=\"reg\"\r\n",
     OK, "Bearer", "https://auth/token", "reg"},
    {"http2 lower case",
     "HTTP/2 401 \r\nwww-authenticate: Bearer realm=\"https://a/t\",service=\"s\",scope=\"repository:x:pull\"\r\n", OK,
     "Bearer", "https://a/t", "s"},
    {"service before realm", "WWW-Authenticate: Bearer service=\"s\",realm=\"https://a/t\"\r\n", ERROR, "Bearer",
     "https://a/t", nullptr},
    {"basic without service", "WWW-Authenticate: Basic realm=\"registry\"\r\n", ERROR, "Basic", "registry", nullptr},
    {"no challenge", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n", ERROR, nullptr, nullptr, nullptr},
    {"no blank after the scheme", "WWW-Authenticate: Bearer", ERROR, nullptr, nullptr, nullptr},
    {"no realm", "WWW-Authenticate: Bearer service=\"s\"\r\n", ERROR, "Bearer", nullptr, nullptr},
    {"unterminated realm", "WWW-Authenticate: Bearer realm=\"https://a/t\r\n", ERROR, "Bearer", nullptr, nullptr},
    {"unterminated service", "WWW-Authenticate: Bearer realm=\"r\",service=\"s\r\n", ERROR, "Bearer", "r", nullptr},
    {"realm too long", "WWW-Authenticate: Bearer realm=\"0123456789\",service=\"s\"\r\n", ERROR, "Bearer", nullptr,
     nullptr, 10},
    {"scheme too long", "WWW-Authenticate: ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ realm=\"r\",service=\"s\"\r\n", ERROR,
     nullptr, nullptr, nullptr},
    {"digest scheme", "WWW-Authenticate: Digest realm=\"r\",service=\"s\",nonce=\"n\"\r\n", OK, "Digest", "r", "s"},
};

class Challenge : public ::testing::TestWithParam<AuthCase> {};

TEST_P(Challenge, ReadsSchemeRealmAndService)
{
    const AuthCase &c = GetParam();
    // All three start empty so the comparisons below read terminated strings even if a call writes
    // nothing. The realm array matches the default realm_size of 2048, so a row may lower that
    // size but not raise it.
    char scheme[32] = "", realm[2048] = "", service[32] = "";
    EXPECT_EQ(httpHeaderAuthGet(c.header, scheme, sizeof scheme, realm, c.realm_size, service, sizeof service),
              c.status);
    // These checks do not depend on the status, so partial results of an ERROR row are compared
    // too.
    if (c.scheme) {
        EXPECT_STREQ(scheme, c.scheme);
    }
    if (c.realm) {
        EXPECT_STREQ(realm, c.realm);
    }
    if (c.service) {
        EXPECT_STREQ(service, c.service);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Challenge, ::testing::ValuesIn(kAuthCases),
                         [](const auto &info) { return caseName(info.param.name); });

// Besides known codes, the table holds gaps inside the valid ranges (306, 418, 509) and values
// outside them (0, -1); each must yield the fallback text, not a null pointer.
TEST(ResponseCode, NamesKnownCodesAndOnlyThose)
{
    const struct {
        long code;
        const char *text;
    } cases[] = {
        {100, "Continue"},       {103, "Early Hints"},
        {200, "OK"},             {226, "IM Used"},
        {302, "Found"},          {308, "Permanent Redirect"},
        {401, "Unauthorized"},   {413, "Payload Too Large"},
        {416, "Range Not Satisfiable"}, {422, "Unprocessable Entity"},
        {425, "Too Early"},      {451, "Unavailable For Legal Reasons"},
        {511, "Network Authentication Required"},
        {306, "Unknown response code"}, {418, "Unknown response code"},
        {509, "Unknown response code"}, {0, "Unknown response code"},
        {-1, "Unknown response code"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(httpResponseCodeStrGet(c.code), c.text) << c.code;
}

TEST(HeaderList, KeepsCopiesInOrder)
{
    HTTP_HEADER *h = httpHeaderCreate();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->list, nullptr);
    char line[32] = "Accept: a";
    ASSERT_EQ(httpHeaderAppend(h, line), OK);
    // Reusing one buffer for both lines shows that the list copies its text: if it kept the
    // pointer, both entries would read "overwritten" below.
    strcpy(line, "X-Two: b");
    ASSERT_EQ(httpHeaderAppend(h, line), OK);
    strcpy(line, "overwritten");
    // Fatal check, because the next line dereferences the node; the same holds for next further
    // down.
    ASSERT_NE(h->list, nullptr);
    EXPECT_STREQ(h->list->data, "Accept: a");
    ASSERT_NE(h->list->next, nullptr);
    EXPECT_STREQ(h->list->next->data, "X-Two: b");
    EXPECT_EQ(httpHeaderAppend(h, nullptr), ERROR);
    EXPECT_EQ(httpHeaderAppend(nullptr, "A: b"), ERROR);
    httpHeaderFree(h);
    // Freeing null must be harmless; returning from the call is the whole check.
    httpHeaderFree(nullptr);
}

} // namespace
