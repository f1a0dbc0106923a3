/* Registry authentication against the real registry in its four modes and against scripted servers
 * for what the registry will not do: probes, challenges, token answers, and where credentials go. */
#include <gtest/gtest.h>

#include <string>

#include <jansson.h>

#include "qmcMgrTestHooks.h"
#include "registry_fixture.h"

namespace {

using qmctest::FakeHttpServer;
using qmctest::RegistryMode;
using qmctest::RegistryServer;
using qmctest::TempDir;
using qmctest::TlsFiles;

/* A registry context for "<host>/team/app:1.0" over the given protocol. */
class Ctx {
public:
    // The protocol is written only after the reference has been accepted, and a failure here is
    // not reported: a test sees it in a later check. ref_ is a member so that the text handed to
    // the setter lives as long as the handle does.
    Ctx(const std::string &host, const char *protocol)
    {
        handle_ = qmcRegistryCtxCreate();
        ref_ = host + "/team/app:1.0";
        if (handle_ && qmcRegistryCtxImageSet(handle_, ref_.c_str()) == OK)
            strcpy(get()->transfer_protocol, protocol);
    }
    ~Ctx() { qmcRegistryCtxDelete(handle_); }
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
    struct RegistryCtxSt *get() const { return qmcMgrTestRegistryCtx(handle_); }
    struct RegistryCtxSt *operator->() const { return get(); }
    REGISTRY_CTX handle() const { return handle_; }
    CURL_CTX *curl() const { return get()->curl_ctx; }
    // The ASSERT macros return from the function they stand in, so this method has to be void, and
    // a refused value marks the test as failed but does not stop the calling test.
    void credentials(const std::string &user, const std::string &pwd)
    {
        ASSERT_EQ(qmcRegistryCtxUserNameSet(handle_, user.c_str()), OK);
        ASSERT_EQ(qmcRegistryCtxUserPwdSet(handle_, pwd.c_str()), OK);
    }
    /* Runs the authentication; returns the error number (0 on success). */
    int authenticate()
    {
        // Cleared first, so that a number left by an earlier call cannot be taken for the result
        // of this one.
        errnoSet(0);
        STATUS s = qmcMgrRegistryAuthenticate(get());
        int err = errnoGet();
        // A failure that sets no error number comes back as -1. Without that case it would read as
        // 0, which the tests take for success.
        return s == OK ? 0 : (err == 0 ? -1 : err);
    }

private:
    REGISTRY_CTX handle_;
    std::string ref_;
};

// Counts matches that do not overlap, since the search resumes behind each match: "aa" is found
// twice in "aaaa", at 0 and at 2. The searched text must not be empty, or the position would never
// move on and the loop would not end.
size_t countOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size())
        ++n;
    return n;
}

// Every test here starts its own RegistryServer in the mode it needs. The CA settings are process
// environment variables, so they are shared state that has to be undone between tests.
class RealRegistry : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qmctest::loopbackOnlyEnvironment(); }
    // TearDown also runs after a failed ASSERT has left the test early, so a CA setting cannot
    // reach the next test and make an untrusted certificate pass there.
    void TearDown() override
    {
        unsetenv("QMC_TLS_CA_CERT_FILE");
        unsetenv("QMC_TLS_CA_CERT_PATH");
    }
};

TEST_F(RealRegistry, PlainRegistryNeedsNoToken)
{
    RegistryServer reg(RegistryMode::Plain);
    ASSERT_TRUE(reg.ok()) << reg.error();
    Ctx ctx(reg.host(), "http");
    EXPECT_EQ(ctx.authenticate(), 0);
    // No token was fetched, so the context is still in the mode that authentication starts with.
    EXPECT_EQ(ctx.curl()->http_auth_method, HTTP_AUTH_METHOD_BASIC);
}

// Three rounds against one server: no CA, CA given as a file, CA given as a directory. Each round
// builds a new context after the environment was changed, so no round depends on a setting or a
// connection that an earlier context holds.
TEST_F(RealRegistry, TlsRegistryNeedsTheTestCa)
{
    RegistryServer reg(RegistryMode::Tls);
    ASSERT_TRUE(reg.ok()) << reg.error();
    {
        Ctx ctx(reg.host(), "https");
        // The transfer itself fails, so the error is the curl one and not an HTTP status. The next
        // check narrows it to certificate verification; a server that could not be reached would
        // give the same first number.
        EXPECT_EQ(ctx.authenticate(), QMC_MGR_ERR_CURL);
        EXPECT_EQ(curlCtxErrnoGet(ctx.curl()), CURLE_PEER_FAILED_VERIFICATION);
    }
    setenv("QMC_TLS_CA_CERT_FILE", reg.tlsFiles().caCert.c_str(), 1);
    {
        Ctx ctx(reg.host(), "https");
        EXPECT_EQ(ctx.authenticate(), 0);
    }
    // The file setting has to go before the directory is set, otherwise the last round would pass
    // on the file alone and prove nothing about the directory.
    unsetenv("QMC_TLS_CA_CERT_FILE");
    setenv("QMC_TLS_CA_CERT_PATH", reg.tlsFiles().caDir.c_str(), 1);
    {
        Ctx ctx(reg.host(), "https");
        EXPECT_EQ(ctx.authenticate(), 0);
    }
}

// All three cases end in Basic mode, whether or not they succeed: this registry's challenge never
// leads to a token request.
TEST_F(RealRegistry, BasicAuthAcceptsOnlyTheRightPassword)
{
    RegistryServer reg(RegistryMode::Basic);
    ASSERT_TRUE(reg.ok()) << reg.error();
    const struct {
        const char *name;
        std::string user, pwd;
        int err;
    } cases[] = {
        {"right", reg.user(), reg.password(), 0},
        {"wrong password", reg.user(), "wrong-password", QMC_MGR_ERR_HTTP_RESPONSE},
        {"no credentials", "", "", QMC_MGR_ERR_HTTP_RESPONSE},
    };
    for (const auto &c : cases) {
        Ctx ctx(reg.host(), "http");
        // An empty user stands for a context on which no credentials were set. The setter refuses
        // an empty name, so passing it on would fail the test in credentials() instead of trying
        // an anonymous login.
        if (!c.user.empty())
            ctx.credentials(c.user, c.pwd);
        EXPECT_EQ(ctx.authenticate(), c.err) << c.name;
        EXPECT_EQ(ctx.curl()->http_auth_method, HTTP_AUTH_METHOD_BASIC) << c.name;
    }
}

// Follows a token from the challenge to its use: authentication fetches it, the checks look at
// what was stored and what was left behind, and a last request shows that the registry honours it.
TEST_F(RealRegistry, TokenAuthGetsABearerTokenTheRegistryAccepts)
{
    RegistryServer reg(RegistryMode::Token);
    ASSERT_TRUE(reg.ok()) << reg.error();
    // The image has to exist before the HEAD request at the end, which would otherwise not find a
    // manifest even with a good token.
    ASSERT_TRUE(reg.pushImage("team/app", "1.0", qmctest::ImageSpec{})) << reg.error();
    setenv("QMC_TLS_CA_CERT_FILE", reg.tlsFiles().caCert.c_str(), 1);
    Ctx ctx(reg.host(), "https");
    ctx.credentials(reg.user(), reg.password());
    ASSERT_EQ(ctx.authenticate(), 0);
    EXPECT_EQ(ctx.curl()->http_auth_method, HTTP_AUTH_METHOD_BEARER);
    // A length above 100 rules out an empty or cut token without tying the test to the exact text,
    // which the server makes anew.
    EXPECT_GT(strlen(ctx.curl()->bearer_token), 100u);
    /* Blocks jansson frees (the parser's copy of the token among them) are overwritten first. */
    json_malloc_t m = nullptr;
    // By default jansson frees with the C library's free. A different pointer after the
    // authentication shows that a replacement is installed; what the replacement does to the block
    // is not checked here.
    json_free_t f = nullptr;
    json_get_alloc_funcs(&m, &f);
    EXPECT_NE(f, &free);
    /* The token answer does not stay in the body buffer. */
    EXPECT_EQ(std::string(curlCtxRespBodyGet(ctx.curl())).find(ctx.curl()->bearer_token), std::string::npos);
    /* The query values of the token request are encoded. */
    std::string log = reg.tokenLog();
    // The scope is built from the image reference: repository:team/app:pull, where each ':'
    // becomes %3A and each '/' becomes %2F.
    EXPECT_NE(log.find("/token?service=qmc-test-registry&scope=repository%3Ateam%2Fapp%3Apull"), std::string::npos)
        << log;
    /* The token opens the repository. */
    char url[QMC_MGR_URL_MAX];
    qmcMgrEndpointManifestUrlGet(ctx.get(), "1.0", url);
    // The request reuses the curl context, which now holds the token and is in Bearer mode,
    // together with the context's Accept header. OK only says that the transfer worked, so the
    // status is checked separately.
    ASSERT_EQ(qmcMgrCurlHead(url, ctx.curl(), ctx->extra_http_header), OK);
    EXPECT_EQ(curlCtxHttpRespCodeGet(ctx.curl()), 200);
}

// One server is used for all cases and its token answer is switched between them. The "status500"
// case shows that this status is not reported as an HTTP error: its empty object is still parsed,
// and the missing token is what fails.
TEST_F(RealRegistry, TokenAuthFailures)
{
    RegistryServer reg(RegistryMode::Token);
    ASSERT_TRUE(reg.ok()) << reg.error();
    setenv("QMC_TLS_CA_CERT_FILE", reg.tlsFiles().caCert.c_str(), 1);
    const struct {
        const char *name;
        const char *mode;
        bool right_password;
        int err;
    } cases[] = {
        {"wrong password", "ok", false, QMC_MGR_ERR_HTTP_RESPONSE},
        {"answer not json", "notjson", true, QMC_MGR_ERR_JSON_LOAD},
        {"answer not an object", "array", true, QMC_MGR_ERR_TOKEN},
        {"token under another name", "notoken", true, QMC_MGR_ERR_TOKEN},
        {"server error with an empty object", "status500", true, QMC_MGR_ERR_TOKEN},
    };
    for (const auto &c : cases) {
        // The mode has to be set before authenticate(), which asks for the token during the call.
        reg.setTokenMode(c.mode);
        Ctx ctx(reg.host(), "https");
        ctx.credentials(reg.user(), c.right_password ? reg.password() : "wrong-password");
        EXPECT_EQ(ctx.authenticate(), c.err) << c.name;
        // No failure may leave text in the token field, where a later request in Bearer mode would
        // send it.
        EXPECT_EQ(ctx.curl()->bearer_token[0], '\0') << c.name;
    }
}

/* Scripted registries: a base URL answering with a given status and challenge. */
class Scripted : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qmctest::loopbackOnlyEnvironment(); }
    void TearDown() override { unsetenv("QMC_TLS_CA_CERT_FILE"); }

    // The challenge is pasted into a JSON string, so callers must write its quotes as \"
    // themselves: Basic realm=\"registry\" in a raw literal reaches the client as Basic
    // realm="registry". The route has no "times" limit, so every probe gets the same 401.
    static std::string challengeRoutes(const std::string &challenge)
    {
        return R"([{"path": "/v2/", "status": 401, "headers": {"WWW-Authenticate": ")" + challenge + R"("}}])";
    }
};

TEST_F(Scripted, AnsweredBaseProbeNeedsNoSecondProbe)
{
    FakeHttpServer srv(R"([{"path": "/v2/", "body": "{}"}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    Ctx ctx(srv.hostPort(), "http");
    EXPECT_EQ(ctx.authenticate(), 0);
    // The server's log holds the path of each request, so counting the path member counts the
    // probes.
    EXPECT_EQ(countOf(srv.log(), "\"path\": \"/v2/\""), 1u);
}

// A 404 carries no challenge to act on. The base URL is asked once more and the second 404 decides
// the result, hence two log entries and the HTTP response error.
TEST_F(Scripted, OtherStatusGoesStraightToTheSecondProbe)
{
    FakeHttpServer srv(R"([{"path": "/v2/", "status": 404, "body": "{}"}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    Ctx ctx(srv.hostPort(), "http");
    EXPECT_EQ(ctx.authenticate(), QMC_MGR_ERR_HTTP_RESPONSE);
    EXPECT_EQ(countOf(srv.log(), "\"path\": \"/v2/\""), 2u);
}

/* Runs the authentication with the verbose switch on; returns what went to standard error. */
std::string authenticateVerbosely(Ctx &ctx, int *err)
{
    // The capture has to be in place before the call writes anything. The verbose switch is a
    // global, not part of the context, so it is put back to 0 before returning; otherwise later
    // tests would print as well.
    qmctest::StderrCapture cap;
    _qmcMgrVerboseFlag = 1;
    *err = ctx.authenticate();
    _qmcMgrVerboseFlag = 0;
    return cap.text();
}

// A Bearer challenge needs both realm and service, and an unknown scheme is refused as an invalid
// header. Basic needs no service: the missing one is only mentioned, and the case fails because
// the server answers 401 to every probe. The realm in the last row is never asked, as the error is
// the header one and not a curl error.
TEST_F(Scripted, ChallengeTable)
{
    const struct {
        const char *name;
        std::string challenge;
        int err;
        const char *message; /* %s: the base URL */
    } cases[] = {
        {"basic challenge", R"(Basic realm=\"registry\")", QMC_MGR_ERR_HTTP_RESPONSE,
         "no service found in the HTTP response\nUnauthorized access to %s\n"},
        {"digest challenge", R"(Digest realm=\"r\",service=\"s\",nonce=\"n\")", QMC_MGR_ERR_AUTH_HEADER,
         "Unknown authentication method Digest\n"},
        {"bearer without realm", R"(Bearer service=\"s\")", QMC_MGR_ERR_AUTH_HEADER,
         "no realm found in the HTTP response\n"
         "Unauthorized access to %s, but get www-authenticate field failed.\n"},
        {"bearer without service", R"(Bearer realm=\"http://127.0.0.1:1/t\")", QMC_MGR_ERR_AUTH_HEADER,
         "no service found in the HTTP response\n"
         "Unauthorized access to %s, but get www-authenticate field failed.\n"},
    };
    for (const auto &c : cases) {
        FakeHttpServer srv(challengeRoutes(c.challenge));
        ASSERT_TRUE(srv.ok()) << srv.error();
        Ctx ctx(srv.hostPort(), "http");
        int err = 0;
        std::string text = authenticateVerbosely(ctx, &err);
        EXPECT_EQ(err, c.err) << c.name;
        std::string want = c.message;
        // The message is not used as a printf format. The first %s is replaced by hand with the
        // base URL of this server, whose port is known only once it runs; the Digest text has none
        // and is compared as it stands.
        size_t at = want.find("%s");
        if (at != std::string::npos)
            want.replace(at, 2, "http://" + srv.hostPort() + "/v2/");
        // The whole captured text is compared, so an additional line, a missing one or a changed
        // order fails the case.
        EXPECT_EQ(text, want) << c.name;
    }
    // A 401 without any WWW-Authenticate header ends in the same error as a challenge that cannot
    // be used.
    FakeHttpServer none(R"([{"path": "/v2/", "status": 401}])");
    ASSERT_TRUE(none.ok()) << none.error();
    Ctx ctx(none.hostPort(), "http");
    EXPECT_EQ(ctx.authenticate(), QMC_MGR_ERR_AUTH_HEADER);
}

TEST_F(Scripted, MessagesOfTheProbesAndTheTokenRequest)
{
    FakeHttpServer notfound(R"([{"path": "/v2/", "status": 404, "body": "{}"}])");
    ASSERT_TRUE(notfound.ok()) << notfound.error();
    {
        Ctx ctx(notfound.hostPort(), "http");
        int err = 0;
        // err is filled in by the call inside this check, so it may only be looked at in a
        // statement of its own afterwards.
        EXPECT_EQ(authenticateVerbosely(ctx, &err),
                  "Access error to http://" + notfound.hostPort() + "/v2/ with response code 404\n");
        EXPECT_EQ(err, QMC_MGR_ERR_HTTP_RESPONSE);
    }
    // The bodies are pasted into the JSON text of a route, which is why their quotes are escaped
    // twice: the last one is sent as {"access_token": "t"}. It shows that access_token alone is
    // not accepted in place of token.
    const struct {
        const char *body;
        const char *message;
    } answers[] = {
        {"not json", "Bearer token error: json_loads token failed\n"},
        {"[1]", "Bearer token error: token is not an json object\n"},
        {"{\\\"access_token\\\": \\\"t\\\"}", "Bearer token error: no token value found\n"},
    };
    for (const auto &a : answers) {
        // The token server has to be running before the challenge is built, since the challenge
        // names its URL. The path pattern ends in * because the client appends a query to /t.
        FakeHttpServer realm(std::string(R"([{"path": "/t*", "body": ")") + a.body + R"("}])");
        ASSERT_TRUE(realm.ok()) << realm.error();
        std::string challenge = R"(Bearer realm=\")" + realm.url() + R"(/t\",service=\"svc\")";
        FakeHttpServer reg(challengeRoutes(challenge));
        ASSERT_TRUE(reg.ok()) << reg.error();
        Ctx ctx(reg.hostPort(), "http");
        // The realm speaks plain HTTP, which a secure context refuses before any token request;
        // the messages under test would then never be printed.
        qmcRegistryCtxSecureSet(ctx.handle(), FALSE);
        int err = 0;
        EXPECT_EQ(authenticateVerbosely(ctx, &err), a.message) << a.body;
    }
}

// The same registry script and the same realm are used twice, and only the secure switch differs.
// The refusing half has to come first, because its check needs the realm's log to be still empty.
TEST_F(Scripted, SecureRegistryRefusesAPlainHttpRealm)
{
    // Declared before the servers so that the directory with the certificate files is destroyed
    // after them.
    TempDir dir;
    TlsFiles tls;
    std::string err;
    ASSERT_TRUE(tls.make(dir.path(), &err)) << err;
    setenv("QMC_TLS_CA_CERT_FILE", tls.caCert.c_str(), 1);
    // The null argument means no TLS for this server. Its address differs from the registry's, so
    // the two logs belong to clearly separate hosts.
    FakeHttpServer realm(R"([{"path": "/token*", "body": "{\"token\": \"tok-1\"}"}])", nullptr, "127.0.0.2");
    ASSERT_TRUE(realm.ok()) << realm.error();
    std::string challenge = R"(Bearer realm=\")" + realm.url() + R"(/token\",service=\"svc\")";
    // The first probe gets the 401 with the challenge, once; after that the second route answers
    // 200. This lets the probe that follows the token request succeed.
    std::string routes = R"([{"path": "/v2/", "status": 401, "times": 1, "headers": {"WWW-Authenticate": ")" +
                         challenge + R"("}}, {"path": "/v2/", "body": "{}"}])";
    {
        // Each half starts its own registry because the single 401 is used up by one
        // authentication.
        FakeHttpServer reg(routes, &tls);
        ASSERT_TRUE(reg.ok()) << reg.error();
        Ctx ctx(reg.hostPort(), "https");
        ctx.credentials("user", "password");
        EXPECT_EQ(ctx.authenticate(), QMC_MGR_ERR_AUTH_HEADER);
        EXPECT_EQ(realm.log(), "") << "credentials went to a plain-HTTP realm";
    }
    {
        /* With verification off the registry is not secure: the realm is used. */
        FakeHttpServer reg(routes, &tls);
        ASSERT_TRUE(reg.ok()) << reg.error();
        Ctx ctx(reg.hostPort(), "https");
        qmcRegistryCtxSecureSet(ctx.handle(), FALSE);
        ctx.credentials("user", "password");
        EXPECT_EQ(ctx.authenticate(), 0);
        EXPECT_STREQ(ctx.curl()->bearer_token, "tok-1");
        // The realm, unlike before, has now received a token request with a Basic authorization
        // value made from the credentials.
        EXPECT_NE(realm.log().find("Basic dXNlcjpwYXNzd29yZA=="), std::string::npos);
    }
}

// A realm on another address is accepted for a secure registry as long as it uses HTTPS with a
// certificate from the configured CA; both servers here share one set of certificate files.
TEST_F(Scripted, TokenFromARealmOnAnotherHost)
{
    TempDir dir;
    TlsFiles tls;
    std::string err;
    ASSERT_TRUE(tls.make(dir.path(), &err)) << err;
    setenv("QMC_TLS_CA_CERT_FILE", tls.caCert.c_str(), 1);
    // Both members hold the same text, so the test accepts the answer without fixing which of the
    // two is read.
    FakeHttpServer realm(R"([{"path": "/auth*", "body": "{\"token\": \"tok-2\", \"access_token\": \"tok-2\"}"}])",
                         &tls, "127.0.0.2");
    ASSERT_TRUE(realm.ok()) << realm.error();
    /* The realm has its own query; the service needs encoding. */
    std::string challenge = R"(Bearer realm=\")" + realm.url() + R"(/auth?account=me\",service=\"svc one&x\")";
    FakeHttpServer reg(R"([{"path": "/v2/", "status": 401, "times": 1, "headers": {"WWW-Authenticate": ")" +
                           challenge + R"("}}, {"path": "/v2/", "body": "{}"}])",
                       &tls);
    ASSERT_TRUE(reg.ok()) << reg.error();
    Ctx ctx(reg.hostPort(), "https");
    ctx.credentials("user", "password");
    ASSERT_EQ(ctx.authenticate(), 0);
    EXPECT_STREQ(ctx.curl()->bearer_token, "tok-2");
    EXPECT_EQ(ctx.curl()->http_auth_method, HTTP_AUTH_METHOD_BEARER);
    std::string log = realm.log();
    // The realm already has a query, so service is joined with '&' and not with a second '?'. In
    // "svc one&x" the blank becomes %20 and the '&' becomes %26; left as it is, the '&' would end
    // the value and start a parameter named x.
    EXPECT_NE(log.find("/auth?account=me&service=svc%20one%26x&scope=repository%3Ateam%2Fapp%3Apull"),
              std::string::npos)
        << log;
    // The probe after the token request carries the new token, and it goes to the registry, not to
    // the realm.
    EXPECT_NE(reg.log().find("Bearer tok-2"), std::string::npos);
}

// A context may be used for several authentications, so a token and a mode left from an earlier
// one must not influence the next. The test plants both by hand and then looks at what was sent.
TEST_F(Scripted, EveryCallStartsInBasicMode)
{
    FakeHttpServer srv(R"([{"path": "/v2/", "body": "{}"}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    Ctx ctx(srv.hostPort(), "http");
    ctx.credentials("user", "password");
    // 11 is the length of "stale-token" without its terminator.
    ASSERT_EQ(curlCtxBearerTokenSet(ctx.curl(), "stale-token", 11), OK);
    curlCtxAuthMethodSet(ctx.curl(), HTTP_AUTH_METHOD_BEARER);
    EXPECT_EQ(ctx.authenticate(), 0);
    std::string log = srv.log();
    EXPECT_EQ(log.find("stale-token"), std::string::npos);
    EXPECT_NE(log.find("Basic dXNlcjpwYXNzd29yZA=="), std::string::npos);
}

/* A token route answering 200 with this token member (JSON text, escapes allowed). */
std::string tokenRoute(const std::string &token)
{
    // The token passes through two JSON layers, the route list and the body in it. Written as \\r
    // in a raw literal it is \r in the body that is sent, and only the client's parser turns it
    // into a carriage return.
    return R"({"path": "/t*", "body": "{\"token\": \")" + token + R"(\"}"})";
}

/* Token answers and what the authentication makes of them. A token goes into a request header line,
 * so only token68 text is taken; anything else is a token error, and the registry never sees it. */
TEST_F(Scripted, TokenAnswerTable)
{
    // The rows fix the edges of the rule: '=' may stand only at the end and not alone, 4095
    // characters are accepted and 4096 are not. An answer with 9000 characters of padding fails as
    // JSON before its short token is looked at, and so does one that names the token twice.
    const struct {
        const char *name;
        std::string token_route;
        int err;
    } cases[] = {
        {"line break in the token", tokenRoute(R"(abc\\r\\nX-Injected: 1)"), QMC_MGR_ERR_TOKEN},
        {"blank in the token", tokenRoute("abc def"), QMC_MGR_ERR_TOKEN},
        {"tab in the token", tokenRoute(R"(abc\\tdef)"), QMC_MGR_ERR_TOKEN},
        /* jansson refuses the escaped NUL itself */
        {"NUL in the token", tokenRoute(R"(abc\\u0000def)"), QMC_MGR_ERR_JSON_LOAD},
        {"non-ASCII letter in the token", tokenRoute(R"(abc\\u00e9)"), QMC_MGR_ERR_TOKEN},
        {"'=' before the end", tokenRoute("ab=cd"), QMC_MGR_ERR_TOKEN},
        {"padding only", tokenRoute("=="), QMC_MGR_ERR_TOKEN},
        {"empty token", tokenRoute(""), QMC_MGR_ERR_TOKEN},
        {"every token68 character", tokenRoute("AZaz09-._~+/=="), 0},
        {"token named twice", R"({"path": "/t*", "body": "{\"token\": \"a\", \"token\": \"b\"}"})",
         QMC_MGR_ERR_JSON_LOAD},
        {"unauthorized", R"({"path": "/t*", "status": 401, "body": "{}"})", QMC_MGR_ERR_HTTP_RESPONSE},
        {"token too long", R"({"path": "/t*", "body": "{\"token\": \")" + std::string(4096, 'k') + R"(\"}"})",
         QMC_MGR_ERR_TOKEN},
        {"token not a string", R"({"path": "/t*", "body": "{\"token\": 5}"})", QMC_MGR_ERR_TOKEN},
        {"answer too large to capture",
         R"({"path": "/t*", "body": "{\"token\": \"x\", \"pad\": \")" + std::string(9000, 'p') + R"(\"}"})",
         QMC_MGR_ERR_JSON_LOAD},
        {"longest token", R"({"path": "/t*", "body": "{\"token\": \")" + std::string(4095, 'k') + R"(\"}"})", 0},
    };
    /* One realm for all cases: case i answers under "/t<i>/". */
    std::string routes;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string route = cases[i].token_route;
        route.replace(route.find("\"/t*\""), 5, "\"/t" + std::to_string(i) + "/*\"");
        // The first route opens the JSON array and the others bring their separating comma; the
        // closing bracket is added when the server is started.
        routes += (i == 0 ? "[" : ", ") + route;
    }
    FakeHttpServer realm(routes + "]");
    ASSERT_TRUE(realm.ok()) << realm.error();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        std::string challenge = R"(Bearer realm=\")" + realm.url() + "/t" + std::to_string(i) + R"(/\",service=\"svc\")";
        // A new registry for each case gives a fresh single 401 and a log that holds only this
        // case's requests.
        FakeHttpServer reg(R"([{"path": "/v2/", "status": 401, "times": 1, "headers": {"WWW-Authenticate": ")" +
                           challenge + R"("}}, {"path": "/v2/", "body": "{}"}])");
        ASSERT_TRUE(reg.ok()) << reg.error();
        Ctx ctx(reg.hostPort(), "http");
        qmcRegistryCtxSecureSet(ctx.handle(), FALSE);
        EXPECT_EQ(ctx.authenticate(), c.err) << c.name;
        std::string log = reg.log();
        EXPECT_EQ(log.find("X-Injected"), std::string::npos) << c.name;
        // An accepted token is sent exactly once, with the probe that follows the token request.
        // For a refused one the count is 0: the call ends without sending it.
        EXPECT_EQ(countOf(log, "Bearer "), c.err == 0 ? 1u : 0u) << c.name << "\n" << log;
    }
}

} // namespace
