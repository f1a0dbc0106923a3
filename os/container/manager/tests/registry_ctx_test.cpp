/* Registry context: defaults, setters, image references, URL builders and the error texts. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <ostream>
#include <string>

#include "qmcMgrTestHooks.h"
#include "qmcMgrUtil.h"
#include "registry_fixture.h"

namespace {

/* A context built with QMC_DEFAULT_REGISTRY unset, deleted at the end. */
class Ctx {
public:
    // A null argument and an empty string are different cases: null leaves the variable unset,
    // while "" sets it to an empty value.
    explicit Ctx(const char *default_registry = nullptr)
    {
        if (default_registry)
            setenv("QMC_DEFAULT_REGISTRY", default_registry, 1);
        else
            unsetenv("QMC_DEFAULT_REGISTRY");
        handle_ = qmcRegistryCtxCreate();
        // The variable is read during creation, so it can be removed at once and does not reach
        // other contexts. Tests read the error number after this constructor, so nothing added
        // behind the creation may change errno.
        unsetenv("QMC_DEFAULT_REGISTRY");
    }
    // The handle is null when creation was refused; deleting null is allowed.
    ~Ctx() { qmcRegistryCtxDelete(handle_); }
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
    REGISTRY_CTX handle() const { return handle_; }
    struct RegistryCtxSt *get() const { return qmcMgrTestRegistryCtx(handle_); }
    struct RegistryCtxSt *operator->() const { return get(); }

private:
    REGISTRY_CTX handle_;
};

TEST(RegistryCtx, DefaultsOfANewContext)
{
    Ctx ctx;
    // Has to stop the test when it fails, because every later check reads through the handle.
    ASSERT_NE(ctx.handle(), nullptr);
    EXPECT_STREQ(ctx->registry, QMC_MGR_DEFAULT_REGISTRY);
    EXPECT_STREQ(ctx->tag, "latest");
    EXPECT_STREQ(ctx->transfer_protocol, "https");
    EXPECT_STREQ(ctx->repository, "");
    EXPECT_EQ(ctx->image_config.manifest_type, 0);
    ASSERT_NE(ctx->extra_http_header->list, nullptr);
    EXPECT_STREQ(ctx->extra_http_header->list->data,
                 "Accept: application/vnd.docker.distribution.manifest.list.v2+json,"
                 "application/vnd.oci.image.index.v1+json,application/vnd.oci.image.manifest.v1+json");
    // No second entry in the list: the three accepted media types travel in one header line.
    EXPECT_EQ(ctx->extra_http_header->list->next, nullptr);
    EXPECT_TRUE(curlCtxSecureGet(ctx->curl_ctx));
    EXPECT_EQ(ctx->curl_ctx->http_auth_method, HTTP_AUTH_METHOD_BASIC);
    EXPECT_EQ(ctx->curl_ctx->verbose, 0);
    EXPECT_STREQ(curlCtxUserNameGet(ctx->curl_ctx), "");
}

TEST(RegistryCtx, DefaultRegistryFromTheEnvironment)
{
    Ctx set("reg.example:5000");
    EXPECT_STREQ(set->registry, "reg.example:5000");
    // An empty value counts as no value, so the built-in registry is used.
    Ctx empty("");
    EXPECT_STREQ(empty->registry, QMC_MGR_DEFAULT_REGISTRY);
    /* A value that does not fit the field is refused rather than cut to another host. */
    Ctx too_long(std::string(256, 'r').c_str());
    // 256 characters are one too many. Creation as a whole fails and no context with a default
    // registry is returned instead; 255 characters, tried below, still fit.
    EXPECT_EQ(too_long.handle(), nullptr);
    EXPECT_EQ(errnoGet(), QMC_MGR_ERR_INVALID_ARG);
    Ctx longest(std::string(255, 'r').c_str());
    ASSERT_NE(longest.handle(), nullptr);
    EXPECT_EQ(strlen(longest->registry), 255u);
}

// One reference with its expected outcome. A null in registry, repository, image or tag means that
// the field is not checked. The pointers own nothing, so long texts have to come from objects that
// outlive the table.
struct RefCase {
    const char *ref;
    STATUS status;
    int err;
    const char *registry, *repository, *image, *tag;
    const char *message = ""; /* what goes to standard error with the verbose switch on */
};

/* Test listings show the reference (long ones cut, with their length) instead of a byte dump of the
 * record. */
void PrintTo(const RefCase &c, std::ostream *os)
{
    const std::string ref = c.ref;
    const size_t shown = 24;
    // References of up to 48 characters are shown whole. One of 128 shows its first 24 and then
    // "... (128 characters)".
    if (ref.size() <= 2 * shown) {
        *os << ref;
        return;
    }
    *os << ref.substr(0, shown) << "... (" << ref.size() << " characters)";
}

const std::string kLong255(255, 'a');
// These strings are defined ahead of kRefCases because the table stores their c_str() pointers,
// and objects at namespace scope in one source file are constructed in the order of their
// definition.
const std::string kRepoNoSlash128(128, 'b');
const std::string kLastElement128 = "team/" + std::string(128, 'c');
// 128 characters after the colon are one too many for a tag; the 127 of the next constant are the
// longest that fit.
const std::string kTag128 = "app:" + std::string(128, 't');
const std::string kTag127 = "app:" + std::string(127, 't');
// The dot makes the first element count as a registry and brings it to 256 characters, one more
// than fits. Without it the text would be taken as part of the repository.
const std::string kRegistry256 = std::string(255, 'r') + "./app";
const std::string kRepo256 = "reg.io/" + std::string(256, 'p');

// The part before the first '/' is a registry only if it contains '.' or ':', so localhost/app
// stays with the default registry while localhost:5000/a/b/c does not. Without a '/' a colon
// starts the tag. An empty tag after a colon stays empty and does not become latest. The failing
// rows show that parts are stored as they are found: with a tag that is too long the repository is
// already "app".
const RefCase kRefCases[] = {
    {"reg:5000/team/app:1.2", OK, 0, "reg:5000", "team/app", "app", "1.2"},
    {"team/app", OK, 0, QMC_MGR_DEFAULT_REGISTRY, "team/app", "app", "latest"},
    {"app:1.2", OK, 0, QMC_MGR_DEFAULT_REGISTRY, "app", "app", "1.2"},
    {"team/app:", OK, 0, QMC_MGR_DEFAULT_REGISTRY, "team/app", "app", ""},
    {"localhost/app", OK, 0, QMC_MGR_DEFAULT_REGISTRY, "localhost/app", "app", "latest"},
    {"localhost:5000/a/b/c:v", OK, 0, "localhost:5000", "a/b/c", "c", "v"},
    {"my.registry/app", OK, 0, "my.registry", "app", "app", "latest"},
    /* A digest reference splits at its first ':' like a tag. */
    {"app@sha256:abcd", OK, 0, QMC_MGR_DEFAULT_REGISTRY, "app@sha256", "app@sha256", "abcd"},
    {kRepoNoSlash128.c_str(), ERROR, QMC_MGR_ERR_INVALID_ARG, nullptr, nullptr, nullptr, nullptr,
     "repository/image length is too long\n"},
    {kLastElement128.c_str(), ERROR, QMC_MGR_ERR_INVALID_ARG, nullptr, nullptr, nullptr, nullptr,
     "image length is too long\n"},
    {kTag128.c_str(), ERROR, QMC_MGR_ERR_INVALID_ARG, nullptr, "app", nullptr, nullptr, "tag length is too long\n"},
    {kTag127.c_str(), OK, 0, nullptr, "app", "app", kTag127.c_str() + 4},
    {kRegistry256.c_str(), ERROR, QMC_MGR_ERR_INVALID_ARG, QMC_MGR_DEFAULT_REGISTRY, nullptr, nullptr, nullptr,
     "registry length is too long\n"},
    {kRepo256.c_str(), ERROR, QMC_MGR_ERR_INVALID_ARG, "reg.io", nullptr, nullptr, nullptr,
     "repository length is too long\n"},
};

class ImageReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(ImageReference, SplitsIntoRegistryRepositoryImageAndTag)
{
    const RefCase &c = GetParam();
    Ctx ctx;
    // Successful rows expect error number 0, so a number left by creating the context has to be
    // cleared.
    errnoSet(0);
    std::string text;
    int err = 0;
    {
        /* The task error number is the thread's errno: read it before the capture's own calls. */
        qmctest::StderrCapture cap;
        _qmcMgrVerboseFlag = 1;
        EXPECT_EQ(qmcRegistryCtxImageSet(ctx.handle(), c.ref), c.status);
        err = errnoGet();
        _qmcMgrVerboseFlag = 0;
        // The text is taken while the capture still exists; it ends with this block, before the
        // checks below run.
        text = cap.text();
    }
    EXPECT_EQ(err, c.err);
    // Rows without a message expect an empty text, so a reference that is accepted must not print
    // anything even in verbose mode.
    EXPECT_EQ(text, c.message);
    if (c.registry) {
        EXPECT_STREQ(ctx->registry, c.registry);
    }
    if (c.repository) {
        EXPECT_STREQ(ctx->repository, c.repository);
    }
    if (c.image) {
        EXPECT_STREQ(ctx->image, c.image);
    }
    if (c.tag) {
        EXPECT_STREQ(ctx->tag, c.tag);
    }
}

// Test names may contain only letters, digits and underscores, which rules out the references
// themselves. The index is the position in the table, so a row inserted in the middle renames
// those behind it.
INSTANTIATE_TEST_SUITE_P(Table, ImageReference, ::testing::ValuesIn(kRefCases),
                         [](const auto &info) { return "ref" + std::to_string(info.index); });

// A reference replaces only the parts it names. On a context already in use a missing tag keeps
// the earlier 1.2 and does not go back to latest, and a missing registry keeps reg.io:443.
TEST(RegistryCtx, SecondReferenceWithoutTagKeepsTheTagAndRegistry)
{
    Ctx ctx;
    ASSERT_EQ(qmcRegistryCtxImageSet(ctx.handle(), "reg.io:443/team/app:1.2"), OK);
    ASSERT_EQ(qmcRegistryCtxImageSet(ctx.handle(), "other/tool"), OK);
    EXPECT_STREQ(ctx->registry, "reg.io:443");
    EXPECT_STREQ(ctx->repository, "other/tool");
    EXPECT_STREQ(ctx->image, "tool");
    EXPECT_STREQ(ctx->tag, "1.2");
}

TEST(RegistryCtx, NullArgumentsAreRefused)
{
    Ctx ctx;
    // The calls run while the array is being filled; the loop below only compares their stored
    // results.
    const struct {
        const char *what;
        STATUS status;
    } cases[] = {
        {"image ctx", qmcRegistryCtxImageSet(nullptr, "a")},
        {"image ref", qmcRegistryCtxImageSet(ctx.handle(), nullptr)},
        {"user ctx", qmcRegistryCtxUserNameSet(nullptr, "u")},
        {"user name", qmcRegistryCtxUserNameSet(ctx.handle(), nullptr)},
        {"pwd ctx", qmcRegistryCtxUserPwdSet(nullptr, "p")},
        {"pwd", qmcRegistryCtxUserPwdSet(ctx.handle(), nullptr)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.status, ERROR) << c.what;
    // These two setters return nothing, so the error number is the only sign of a refusal. It is
    // cleared before each, or the second check would pass on the number left by the first.
    errnoSet(0);
    qmcRegistryCtxSecureSet(nullptr, TRUE);
    EXPECT_EQ(errnoGet(), QMC_MGR_ERR_INVALID_ARG);
    errnoSet(0);
    qmcRegistryCtxVerboseSet(nullptr, TRUE);
    EXPECT_EQ(errnoGet(), QMC_MGR_ERR_INVALID_ARG);
    // There is no result to check: the call passes by returning normally.
    qmcRegistryCtxDelete(nullptr);
}

TEST(RegistryCtx, CredentialLimits)
{
    Ctx ctx;
    CURL_CTX *curl = ctx->curl_ctx;
    errnoSet(0);
    EXPECT_EQ(qmcRegistryCtxUserNameSet(ctx.handle(), ""), ERROR);
    EXPECT_EQ(errnoGet(), QMC_MGR_ERR_INVALID_ARG);
    errnoSet(0);
    // A user name that is too long is refused, with 255 characters as the limit, whereas the
    // password further down is shortened and accepted.
    EXPECT_EQ(qmcRegistryCtxUserNameSet(ctx.handle(), std::string(256, 'u').c_str()), ERROR);
    EXPECT_EQ(errnoGet(), QMC_MGR_ERR_INVALID_ARG);
    ASSERT_EQ(qmcRegistryCtxUserNameSet(ctx.handle(), std::string(255, 'u').c_str()), OK);
    EXPECT_EQ(strlen(curlCtxUserNameGet(curl)), 255u);

    errnoSet(0);
    EXPECT_EQ(qmcRegistryCtxUserPwdSet(ctx.handle(), ""), ERROR);
    EXPECT_EQ(errnoGet(), QMC_MGR_ERR_INVALID_ARG);
    /* A longer password is kept as its first 256 characters. */
    std::string pwd300 = std::string(256, 'p') + std::string(44, 'q');
    // Of the 300 characters the first 256 are all 'p' and the other 44 all 'q', so a single 'q' in
    // the stored text would show a wrong cut.
    ASSERT_EQ(qmcRegistryCtxUserPwdSet(ctx.handle(), pwd300.c_str()), OK);
    EXPECT_EQ(std::string(curlCtxUserPwdGet(curl)), std::string(256, 'p'));
    /* A shorter password replaces it whole. */
    ASSERT_EQ(qmcRegistryCtxUserPwdSet(ctx.handle(), "short"), OK);
    EXPECT_STREQ(curlCtxUserPwdGet(curl), "short");
    // "short" ends with its terminator at index 5. Zeros at 6 and at 255, where the earlier
    // password had 'p', show that the old text was wiped and not merely ended sooner.
    EXPECT_EQ(curl->password[6], '\0');
    EXPECT_EQ(curl->password[255], '\0');
}

TEST(RegistryCtx, SecureAndVerboseSwitches)
{
    Ctx ctx;
    qmcRegistryCtxSecureSet(ctx.handle(), FALSE);
    EXPECT_FALSE(curlCtxSecureGet(ctx->curl_ctx));
    qmcRegistryCtxSecureSet(ctx.handle(), TRUE);
    EXPECT_TRUE(curlCtxSecureGet(ctx->curl_ctx));
    // Any value other than zero is stored as 1, so a caller's 7 does not get through to the curl
    // context.
    qmcRegistryCtxVerboseSet(ctx.handle(), 7);
    EXPECT_EQ(ctx->curl_ctx->verbose, 1);
    qmcRegistryCtxVerboseSet(ctx.handle(), FALSE);
    EXPECT_EQ(ctx->curl_ctx->verbose, 0);
}

// The builders put a URL together from the context's current fields on every call, into a buffer
// that the caller provides with QMC_MGR_URL_MAX bytes.
TEST(RegistryCtx, UrlBuilders)
{
    Ctx ctx;
    ASSERT_EQ(qmcRegistryCtxImageSet(ctx.handle(), "reg:5000/team/app:1.2"), OK);
    char url[QMC_MGR_URL_MAX];
    qmcMgrEndpointBaseUrlGet(ctx.get(), url);
    EXPECT_STREQ(url, "https://reg:5000/v2/");
    qmcMgrEndpointManifestUrlGet(ctx.get(), ctx->tag, url);
    EXPECT_STREQ(url, "https://reg:5000/v2/team/app/manifests/1.2");
    qmcMgrEndpointBlobUrlGet(ctx.get(), "sha256:00ff", url);
    EXPECT_STREQ(url, "https://reg:5000/v2/team/app/blobs/sha256:00ff");
    // Changing the field is enough for the next URL to start with http, since no finished prefix
    // is kept. The new word is shorter than the "https" it replaces, so it fits.
    strcpy(ctx->transfer_protocol, "http");
    qmcMgrEndpointTagsUrlGet(ctx.get(), url);
    EXPECT_STREQ(url, "http://reg:5000/v2/team/app/tags/list");
    /* A URL longer than the buffer is cut, not overrun. */
    std::string reference(3000, 'd');
    qmcMgrEndpointManifestUrlGet(ctx.get(), reference.c_str(), url);
    // A length of exactly one less than the buffer shows that it was filled to the end and that
    // the last byte is the terminator.
    EXPECT_EQ(strlen(url), QMC_MGR_URL_MAX - 1);
}

TEST(ErrnoText, TableTextsAndFallback)
{
    // len is the buffer size passed to the call, terminator included. With 16 the platform text is
    // cut to the 15 characters "Quilmar OS or s", and with 2 only "C" remains; both calls still
    // succeed.
    const struct {
        int err;
        size_t len;
        const char *text;
    } cases[] = {
        {0, 64, "No error"},
        {QMC_MGR_ERR_CURL, 64, "Curl operation failed"},
        {QMC_MGR_ERR_HTTP_RESPONSE, 64, "HTTP response code is not OK"},
        {QMC_MGR_ERR_TOKEN, 64, "Token fetch failed"},
        {QMC_MGR_ERR_AUTH_HEADER, 64, "HTTP response authentication header is invalid"},
        {QMC_MGR_ERR_INTEGRITY, 64, "File integrity check failed"},
        {QMC_MGR_ERR_PLATFORM_NOT_FOUND, 80, "Quilmar OS or specified architecture not found in manifest list"},
        {QMC_MGR_ERR_PLATFORM_NOT_FOUND, 16, "Quilmar OS or s"},
        {QMC_MGR_ERR_OCI_TRANSFORM, 64, "Transform the downloaded image to OCI format failed"},
        {QMC_MGR_ERR_INVALID_ARG, 64, "Invalid argument"},
        {QMC_MGR_ERR_MANIFEST_PARSE, 64, "Manifest or manifest list parse failed"},
        {QMC_MGR_ERR_TAGS_PARSE, 64, "Image tags parse failed"},
        {QMC_MGR_ERR_JSON_LOAD, 64, "Json load failed"},
        {12, 64, "No memory"},
        {QMC_MGR_ERR_CURL, 2, "C"},
    };
    for (const auto &c : cases) {
        char buf[128];
        // Filled with 'X' so that a missing terminator would show up as additional characters in
        // the comparison.
        memset(buf, 'X', sizeof buf);
        ASSERT_EQ(qmcErrnoStrGet(c.err, buf, c.len), OK) << c.err;
        EXPECT_STREQ(buf, c.text) << c.err;
    }
    // The rows above cover 13 different error numbers. This check fails when the table grows, as a
    // reminder to add a row for the new text.
    EXPECT_EQ(qmcMgrUtilErrorTableSize, 13u);
    char buf[128], sys[128];
    // 2 is not among the numbers in the table, so the text comes from the system and has to equal
    // what strerror_s gives. The check against "" keeps two empty buffers from passing as equal.
    ASSERT_EQ(qmcErrnoStrGet(2, buf, sizeof buf), OK);
    strerror_s(sys, sizeof sys, 2);
    EXPECT_STREQ(buf, sys);
    EXPECT_STRNE(buf, "");
    EXPECT_EQ(qmcErrnoStrGet(0, nullptr, 10), ERROR);
    // A size of 1 has room for the terminator only, so it is refused and not answered with an
    // empty text.
    EXPECT_EQ(qmcErrnoStrGet(0, buf, 1), ERROR);
}

// The test writes the two result fields of the curl context directly, so no request is needed.
// Each part of the text starts with its own line break, the libcurl part first.
TEST(ContextErrorText, LibcurlPartThenHttpPart)
{
    Ctx ctx;
    char buf[256];
    CURL_CTX *curl = ctx->curl_ctx;
    curl->curl_errno = CURLE_OK;
    curl->http_response_code = 200;
    ASSERT_EQ(qmcRegistryCtxErrorStrGet(ctx.handle(), buf, sizeof buf), OK);
    EXPECT_EQ(std::string(buf), std::string("\nlibcurl error 0 : ") + curl_easy_strerror(CURLE_OK) +
                                    "\nHTTP response 200 : OK");

    curl->curl_errno = CURLE_COULDNT_CONNECT;
    // A response code of 0 means that no HTTP answer arrived, and the HTTP part is then left out
    // entirely.
    curl->http_response_code = 0;
    ASSERT_EQ(qmcRegistryCtxErrorStrGet(ctx.handle(), buf, sizeof buf), OK);
    EXPECT_EQ(std::string(buf), std::string("\nlibcurl error 7 : ") + curl_easy_strerror(CURLE_COULDNT_CONNECT));

    /* The HTTP part is cut to what fits; with no room left at all the call fails. */
    curl->curl_errno = CURLE_OK;
    curl->http_response_code = 404;
    std::string curl_part = std::string("\nlibcurl error 0 : ") + curl_easy_strerror(CURLE_OK);
    // Five bytes beyond the libcurl part hold four characters and the terminator: the line break
    // and "HTT". Cutting this part is not an error.
    ASSERT_EQ(qmcRegistryCtxErrorStrGet(ctx.handle(), buf, curl_part.size() + 5), OK);
    EXPECT_EQ(std::string(buf), curl_part + "\nHTT");
    // One byte more than the libcurl part is just its terminator. The call fails because nothing
    // of the HTTP part fits, yet the buffer keeps the complete first part.
    EXPECT_EQ(qmcRegistryCtxErrorStrGet(ctx.handle(), buf, curl_part.size() + 1), ERROR);
    EXPECT_EQ(std::string(buf), curl_part);
    // Eight bytes cannot hold even the libcurl part. The call fails, and the buffer still gets the
    // first 7 characters with a terminator.
    EXPECT_EQ(qmcRegistryCtxErrorStrGet(ctx.handle(), buf, 8), ERROR);
    EXPECT_EQ(std::string(buf), curl_part.substr(0, 7));

    EXPECT_EQ(qmcRegistryCtxErrorStrGet(nullptr, buf, sizeof buf), ERROR);
    EXPECT_EQ(qmcRegistryCtxErrorStrGet(ctx.handle(), nullptr, 10), ERROR);
    EXPECT_EQ(qmcRegistryCtxErrorStrGet(ctx.handle(), buf, 1), ERROR);
}

} // namespace
