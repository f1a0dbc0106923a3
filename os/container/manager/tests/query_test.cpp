/* The registry queries against the real registry (TLS with the test CA): a tag's manifest list or OCI
 * index, and a repository's tag list, as indented JSON in the caller's buffer. */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pull_support.h"

namespace {

using qmctest::RegistryMode;
using qmctest::RegistryServer;

class Queries : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(reg_.ok()) << reg_.error();
        setenv("QMC_TLS_CA_CERT_FILE", reg_.tlsFiles().caCert.c_str(), 1);
        ASSERT_TRUE(lay_.ok() && lay_.image("q", "quilmar", "amd64") && lay_.image("l", "linux", "arm64") &&
                    lay_.index("multi", {"l", "q"}))
            << lay_.error();
        std::string out;
        ASSERT_TRUE(pulltest::push(reg_, lay_, "q", "team/app:1.0", {}, &out)) << out;
        ASSERT_TRUE(pulltest::push(reg_, lay_, "multi", "team/app:multi", {"--all"}, &out)) << out;
        ASSERT_TRUE(pulltest::push(reg_, lay_, "multi", "team/app:dl", {"--all", "--format", "v2s2"}, &out)) << out;
    }
    void TearDown() override { unsetenv("QMC_TLS_CA_CERT_FILE"); }

    RegistryServer reg_{RegistryMode::Tls};
    pulltest::Layout lay_;
};

TEST_F(Queries, ManifestListOfAnIndexAndOfADockerListAsIndentedJson)
{
    for (const char *tag : {"multi", "dl"}) {
        pulltest::Ctx ctx(reg_.host() + "/team/app:" + tag);
        char buf[8192];
        ASSERT_EQ(qmcManifestListGet(ctx.get(), buf, sizeof buf), OK) << tag << " " << std::hex << errnoGet();
        std::string text = buf;
        EXPECT_EQ(text.rfind("{\n    \"schemaVersion\": 2,", 0), 0u) << text;
        EXPECT_NE(text.find("\"os\": \"quilmar\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"os\": \"linux\""), std::string::npos) << text;
        /* The linux entry comes first, as pushed. */
        EXPECT_LT(text.find("linux"), text.find("quilmar")) << text;

        /* A short buffer receives the start of the same text. */
        char small[10];
        ASSERT_EQ(qmcManifestListGet(ctx.get(), small, sizeof small), OK);
        EXPECT_EQ(std::string(small), text.substr(0, 9));
    }
}

TEST_F(Queries, ManifestListOfASingleImageGivesTheNoticeWhenItFits)
{
    pulltest::Ctx ctx(reg_.host() + "/team/app:1.0");
    const std::string notice = "It's not a manifest list or OCI image index\n";
    char buf[64];
    ASSERT_EQ(qmcManifestListGet(ctx.get(), buf, sizeof buf), OK);
    EXPECT_EQ(std::string(buf), notice);
    ASSERT_EQ(notice.size(), 44u);
    struct Case {
        size_t len;
        STATUS status;
    } cases[] = {{45, OK}, {44, ERROR}, {2, ERROR}};
    for (const Case &c : cases) {
        errnoSet(0);
        EXPECT_EQ(qmcManifestListGet(ctx.get(), buf, c.len), c.status) << c.len;
        if (c.status == OK) {
            EXPECT_EQ(std::string(buf), notice);
        } else {
            EXPECT_EQ(errnoGet(), QMC_MGR_ERR_INVALID_ARG) << c.len;
        }
    }
}

TEST_F(Queries, TagListOfARepository)
{
    pulltest::Ctx ctx(reg_.host() + "/team/app");
    char buf[4096];
    ASSERT_EQ(qmcImageTagsGet(ctx.get(), buf, sizeof buf), OK) << std::hex << errnoGet();
    std::string text = buf;
    EXPECT_NE(text.find("\"name\": \"team/app\""), std::string::npos) << text;
    for (const char *tag : {"\"1.0\"", "\"multi\"", "\"dl\""})
        EXPECT_NE(text.find(tag), std::string::npos) << text;
    EXPECT_NE(text.find("\n    \"tags\": ["), std::string::npos) << text;
}

TEST_F(Queries, FailuresReportTheirErrorNumbers)
{
    struct Case {
        const char *ref;
        bool tags; /* qmcImageTagsGet, else qmcManifestListGet */
        int err;
        const char *message;
    } cases[] = {
        {"/team/none:1", false, QMC_MGR_ERR_HTTP_RESPONSE, "get manifest failed with response code 404 Not Found\n"},
        {"/team/none", true, QMC_MGR_ERR_HTTP_RESPONSE, "get tags failed with response code 404 Not Found\n"},
    };
    for (const Case &c : cases) {
        pulltest::Ctx ctx(reg_.host() + c.ref);
        char buf[256];
        errnoSet(0);
        STATUS s;
        int errNo;
        std::string err;
        _qmcMgrVerboseFlag = 1;
        {
            qmctest::StderrCapture cap;
            s = c.tags ? qmcImageTagsGet(ctx.get(), buf, sizeof buf) : qmcManifestListGet(ctx.get(), buf, sizeof buf);
            errNo = errnoGet();
            err = cap.text();
        }
        _qmcMgrVerboseFlag = 0;
        EXPECT_EQ(s, ERROR) << c.ref;
        EXPECT_EQ(errNo, c.err) << c.ref;
        EXPECT_STREQ(buf, "") << c.ref;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.ref << ": " << err;
    }
    pulltest::Ctx ctx(reg_.host() + "/team/app");
    for (auto fn : {qmcImageTagsGet, qmcManifestListGet}) {
        char one[1];
        errnoSet(0);
        EXPECT_EQ(fn(ctx.get(), nullptr, 100), ERROR);
        EXPECT_EQ(errnoGet(), QMC_MGR_ERR_INVALID_ARG);
        EXPECT_EQ(fn(ctx.get(), one, 1), ERROR);
        EXPECT_EQ(fn(nullptr, one, 1), ERROR);
    }
    /* Nothing listens on the port: the transfer fails. */
    pulltest::Ctx closed("127.0.0.1:1/team/app");
    char buf[64];
    errnoSet(0);
    EXPECT_EQ(qmcImageTagsGet(closed.get(), buf, sizeof buf), ERROR);
    EXPECT_EQ(errnoGet(), QMC_MGR_ERR_CURL);
}

/* What one query of a scripted server gave. */
struct Answer {
    STATUS status = ERROR;
    int err = 0;
    CURLcode result = CURLE_OK;
    std::string text; /* the caller's buffer */
    std::string log;  /* the server's log */
};

/* Serves routes from a scripted server and asks it for the tag list (tags) or the manifest list of
 * "team/app:1" into a 256-byte buffer, over plain HTTP with verification off, as a pull's plain-HTTP
 * retry leaves the context. */
void queryScripted(const std::string &routes, bool tags, Answer *out)
{
    qmctest::FakeHttpServer fake(routes);
    ASSERT_TRUE(fake.ok()) << fake.error();
    pulltest::Ctx ctx(fake.hostPort() + "/team/app:1");
    strcpy(ctx.st()->transfer_protocol, "http");
    qmcRegistryCtxSecureSet(ctx.get(), FALSE);
    char buf[256];
    errnoSet(0);
    out->status = tags ? qmcImageTagsGet(ctx.get(), buf, sizeof buf) : qmcManifestListGet(ctx.get(), buf, sizeof buf);
    out->err = errnoGet();
    out->result = curlCtxErrnoGet(ctx.st()->curl_ctx);
    out->text = buf;
    out->log = fake.log();
}

/* Answers the real registry does not give, from a scripted server: each query maps a broken answer
 * to its own error number, and leaves the buffer empty. */
TEST(ScriptedQueries, BrokenAnswersGiveTheirErrorNumbers)
{
    const std::string big = "{\"name\":\"team/app\",\"tags\":[\"" + std::string(9000, 't') + "\"]}";
    const char *list = "application/vnd.oci.image.index.v1+json";
    struct Case {
        const char *what;
        bool tags;
        std::string contentType; /* "" : no Content-Type line */
        std::string body;
        int err;
    } cases[] = {
        {"tags not an array", true, "application/json", "{\"name\":\"team/app\",\"tags\":null}",
         QMC_MGR_ERR_TAGS_PARSE},
        {"tag list not JSON", true, "application/json", "<html>", QMC_MGR_ERR_JSON_LOAD},
        {"tag list over the capture size", true, "application/json", big, QMC_MGR_ERR_JSON_LOAD},
        {"list without a content type", false, "", "{}", QMC_MGR_ERR_MANIFEST_PARSE},
        {"list not JSON", false, list, "{\"manifests\":", QMC_MGR_ERR_JSON_LOAD},
    };
    for (const Case &c : cases) {
        std::string headers = c.contentType.empty() ? "{}" : "{\"Content-Type\": \"" + c.contentType + "\"}";
        std::string body;
        for (char ch : c.body)
            body += ch == '"' ? std::string("\\\"") : std::string(1, ch);
        std::string routes = "[{\"path\": \"/v2/\", \"status\": 200, \"body\": \"{}\"},"
                             " {\"path\": \"/v2/team/app/*\", \"status\": 200, \"headers\": " +
                             headers + ", \"body\": \"" + body + "\"}]";
        Answer a;
        ASSERT_NO_FATAL_FAILURE(queryScripted(routes, c.tags, &a)) << c.what;
        EXPECT_EQ(a.status, ERROR) << c.what;
        EXPECT_EQ(a.err, c.err) << c.what;
        EXPECT_EQ(a.text, "") << c.what;
    }
}

/* Every answer the queries keep in memory - the base probe, the token, the tag list and the manifest
 * list - stops at the capture size when it streams without end and at the transfer's deadline
 * (shortened here) when it drips. The call ends with the number of what went wrong: a transfer that
 * did not finish, an answer too large to be JSON, or the error status the answer carried. (A probe
 * needs only its status and challenge: one too large to take goes on, see the next test.) */
TEST(ScriptedQueries, InMemoryAnswersStopAtTheirCapAndDeadline)
{
    setenv("QMC_TRANSFER_TIMEOUT", "2", 1);
    enum Request { Probe, Token, Document };
    struct Case {
        const char *what;
        Request hostile;
        bool drip;
        int status;
        bool tags;
        int err;
        CURLcode result;
    } cases[] = {
        {"dripping probe", Probe, true, 200, true, QMC_MGR_ERR_CURL, CURLE_OPERATION_TIMEDOUT},
        {"endless token answer", Token, false, 200, true, QMC_MGR_ERR_JSON_LOAD, CURLE_WRITE_ERROR},
        {"dripping token answer", Token, true, 200, true, QMC_MGR_ERR_CURL, CURLE_OPERATION_TIMEDOUT},
        {"endless token refusal", Token, false, 401, true, QMC_MGR_ERR_HTTP_RESPONSE, CURLE_WRITE_ERROR},
        {"endless tag list", Document, false, 200, true, QMC_MGR_ERR_JSON_LOAD, CURLE_WRITE_ERROR},
        {"dripping tag list", Document, true, 200, true, QMC_MGR_ERR_CURL, CURLE_OPERATION_TIMEDOUT},
        {"endless error page for the tag list", Document, false, 404, true, QMC_MGR_ERR_HTTP_RESPONSE,
         CURLE_WRITE_ERROR},
        {"endless manifest list", Document, false, 200, false, QMC_MGR_ERR_JSON_LOAD, CURLE_WRITE_ERROR},
        {"dripping manifest list", Document, true, 200, false, QMC_MGR_ERR_CURL, CURLE_OPERATION_TIMEDOUT},
    };
    for (const Case &c : cases) {
        std::string stream = std::string("\"status\": ") + std::to_string(c.status) + (c.drip ? ", \"drip\": true" : ", \"endless\": true");
        /* The document route, open for the stream's members. */
        std::string doc = R"({"path": "/v2/team/app/*", "headers": {"Content-Type": "application/vnd.oci.image.index.v1+json"})";
        std::unique_ptr<qmctest::FakeHttpServer> realm;
        std::string routes;
        if (c.hostile == Probe) {
            routes = "[{\"path\": \"/v2/\", " + stream + "}]";
        } else if (c.hostile == Token) {
            realm = std::make_unique<qmctest::FakeHttpServer>("[{\"path\": \"/t*\", " + stream + "}]");
            ASSERT_TRUE(realm->ok()) << realm->error();
            std::string challenge = R"(Bearer realm=\")" + realm->url() + R"(/t\",service=\"svc\")";
            routes = R"([{"path": "/v2/", "status": 401, "times": 1, "headers": {"WWW-Authenticate": ")" + challenge +
                     R"("}}, {"path": "/v2/", "body": "{}"}])";
        } else {
            routes = R"([{"path": "/v2/", "body": "{}"}, )" + doc + ", " + stream + "}]";
        }
        Answer a;
        ASSERT_NO_FATAL_FAILURE(queryScripted(routes, c.tags, &a)) << c.what;
        EXPECT_EQ(a.status, ERROR) << c.what;
        EXPECT_EQ(a.err, c.err) << c.what;
        EXPECT_EQ(a.result, c.result) << c.what;
        EXPECT_EQ(a.text, "") << c.what;
    }
    unsetenv("QMC_TRANSFER_TIMEOUT");
}

/* The base probe is judged by its status and challenge alone: a long body (9000 bytes, past the
 * capture size, with its length announced or streamed without end) neither hides a 200 nor a 401
 * challenge, and the query goes on with the token the challenge led to. */
TEST(ScriptedQueries, ProbeWithABodyPastTheCaptureSizeStillAuthenticates)
{
    qmctest::FakeHttpServer realm(R"([{"path": "/t*", "body": "{\"token\": \"tok-1\"}"}])");
    ASSERT_TRUE(realm.ok()) << realm.error();
    const std::string challenge = R"("WWW-Authenticate": "Bearer realm=\")" + realm.url() + R"(/t\",service=\"svc\"")";
    const std::string tags = R"({"path": "/v2/team/app/tags/list", "body": "{\"name\":\"team/app\",\"tags\":[\"v9\"]}"})";
    struct Case {
        const char *what;
        const char *body; /* members of the /v2/ routes that give their body */
        bool challenged;
    } cases[] = {
        {"200 with 9000 bytes", R"("body_size": 9000)", false},
        {"401 with 9000 bytes", R"("body_size": 9000)", true},
        {"200 without end", R"("endless": true)", false},
        {"401 without end", R"("endless": true)", true},
    };
    for (const Case &c : cases) {
        std::string routes = "[";
        if (c.challenged)
            routes += std::string(R"({"path": "/v2/", "status": 401, "times": 1, )") + c.body + ", \"headers\": {" +
                      challenge + "}}, ";
        routes += std::string(R"({"path": "/v2/", )") + c.body + "}, " + tags + "]";
        Answer a;
        ASSERT_NO_FATAL_FAILURE(queryScripted(routes, true, &a)) << c.what;
        ASSERT_EQ(a.status, OK) << c.what << std::hex << " " << a.err;
        EXPECT_NE(a.text.find("\"v9\""), std::string::npos) << c.what << ": " << a.text;
        size_t tagRequest = a.log.find("/tags/list");
        ASSERT_NE(tagRequest, std::string::npos) << c.what;
        bool bearer = a.log.find("Bearer tok-1", tagRequest) != std::string::npos;
        EXPECT_EQ(bearer, c.challenged) << c.what << "\n" << a.log;
    }
}

} // namespace

