/* HTTP transfer against scripted loopback servers: dispatch, captured texts, download files, TLS
 * verification with the CA variables, redirects and their limits, credentials on redirects, POST
 * bodies and the redacted trace. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "qmcMgrCurlLib.h"
#include "qmcMgrTestHooks.h"
#include "registry_fixture.h"

namespace {

using qmctest::FakeHttpServer;
using qmctest::TempDir;
using qmctest::TlsFiles;

/* A transfer context deleted at the end. */
struct Curl {
    // Created with the struct and deleted by the destructor, so an ASSERT that returns early from
    // a test still releases the context.
    CURL_CTX *ctx = curlCtxCreate();
    ~Curl() { curlCtxDelete(ctx); }
};

class Transfer : public ::testing::Test {
protected:
    // Runs once before the first test of the fixture, while SetUp runs again ahead of each one.
    static void SetUpTestSuite() { qmctest::loopbackOnlyEnvironment(); }
    void SetUp() override
    {
        // Environment variables belong to the whole process, and the tests that set them do not
        // restore them. Clearing them here keeps a CA file or a one-second timeout from reaching
        // the next test of this fixture.
        unsetenv("QMC_TLS_CA_CERT_FILE");
        unsetenv("QMC_TLS_CA_CERT_PATH");
        unsetenv("QMC_TRANSFER_TIMEOUT");
    }
};

/* A TLS server with a test certificate for 127.0.0.1 answering GET /v2/. */
struct TlsServer {
    TempDir dir;
    TlsFiles tls;
    std::string error;
    // Declared after dir and tls, so it is destroyed before them and the server is gone by the
    // time its certificate files are. It stays null when the certificates cannot be made.
    std::unique_ptr<FakeHttpServer> srv;
    TlsServer()
    {
        if (tls.make(dir.path(), &error))
            srv = std::make_unique<FakeHttpServer>(R"([{"path": "/v2/", "body": "{}"}])", &tls);
    }
    // Besides answering, this copies a server's start failure into error, so call it before
    // printing error. When the certificates failed, error already holds the text from make.
    bool ok()
    {
        if (srv && !srv->ok())
            error = srv->error();
        return srv && srv->ok();
    }
};

TEST_F(Transfer, DispatchRefusesOtherSchemesWithoutARequest)
{
    Curl c;
    // Marker values that a refused request must leave alone. Their survival shows that the scheme
    // is checked before the result fields are reset, unlike a request that is started and then
    // fails.
    c.ctx->curl_errno = CURLE_RECV_ERROR;
    c.ctx->http_response_code = 299;
    const char *urls[] = {"ftp://127.0.0.1:1/x", "HTTP://127.0.0.1:1/", "no-colon-at-all",
                          "abcdefghijabcdefghijabcdefghijab://127.0.0.1:1/"};
    for (const char *url : urls) {
        EXPECT_EQ(qmcMgrCurlGet(url, c.ctx, nullptr), ERROR) << url;
        EXPECT_EQ(c.ctx->curl_errno, CURLE_RECV_ERROR) << url;
        EXPECT_EQ(c.ctx->http_response_code, 299) << url;
    }
    /* A refused request leaves the download direction set. */
    ASSERT_EQ(curlCtxFileNameSet(c.ctx, "x", 1), OK);
    EXPECT_EQ(qmcMgrCurlGet("ftp://127.0.0.1:1/x", c.ctx, nullptr), ERROR);
    EXPECT_TRUE(c.ctx->save_to_file);
}

TEST_F(Transfer, TransferErrorLeavesStatusZero)
{
    int port = qmctest::freeLoopbackPort();
    Curl c;
    // Planted so that the 0 expected below proves a reset at the start of the transfer, and a
    // caller cannot mistake the status of an earlier response for this one.
    c.ctx->http_response_code = 200;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v2/";
    EXPECT_EQ(qmcMgrCurlGet(url.c_str(), c.ctx, nullptr), ERROR);
    EXPECT_EQ(curlCtxErrnoGet(c.ctx), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(curlCtxHttpRespCodeGet(c.ctx), 0);
}

TEST_F(Transfer, HeadKeepsThePreviousBodyAndEmptyGetClearsIt)
{
    FakeHttpServer srv(R"([{"path": "/a", "body": "hello", "headers": {"X-Kind": "a"}},
                           {"path": "/empty", "status": 204}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    Curl c;
    ASSERT_EQ(qmcMgrCurlGet((srv.url() + "/a").c_str(), c.ctx, nullptr), OK);
    EXPECT_EQ(curlCtxHttpRespCodeGet(c.ctx), 200);
    EXPECT_STREQ(curlCtxRespBodyGet(c.ctx), "hello");
    // HEAD brings no body and leaves the stored one alone, while the captured headers are those of
    // the new response.
    ASSERT_EQ(qmcMgrCurlHead((srv.url() + "/a").c_str(), c.ctx, nullptr), OK);
    EXPECT_STREQ(curlCtxRespBodyGet(c.ctx), "hello");
    EXPECT_NE(std::string(curlCtxRespHeaderGet(c.ctx)).find("X-Kind: a\r\n"), std::string::npos);
    /* A GET whose answer has no body does not show the earlier body (it may have been a token). */
    ASSERT_EQ(qmcMgrCurlGet((srv.url() + "/empty").c_str(), c.ctx, nullptr), OK);
    EXPECT_EQ(curlCtxHttpRespCodeGet(c.ctx), 204);
    EXPECT_STREQ(curlCtxRespBodyGet(c.ctx), "");
}

TEST_F(Transfer, OversizedHeaderLineIsDroppedAndLaterLinesKept)
{
    // With its name and line end each long line takes 4999 bytes, so one fits below 8192 and two
    // do not. The second is dropped whole rather than cut, and the short X-Three line still finds
    // room behind the first.
    std::string big1(4990, 'a'), big2(4990, 'b');
    FakeHttpServer srv(R"([{"path": "/h", "body": "ok", "headers": {"X-One": ")" + big1 + R"(", "X-Two": ")" +
                       big2 + R"(", "X-Three": "small"}}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    Curl c;
    ASSERT_EQ(qmcMgrCurlGet((srv.url() + "/h").c_str(), c.ctx, nullptr), OK);
    std::string h = curlCtxRespHeaderGet(c.ctx);
    EXPECT_LT(h.size(), 8192u);
    EXPECT_NE(h.find("X-One: " + big1), std::string::npos);
    EXPECT_EQ(h.find("X-Two:"), std::string::npos);
    EXPECT_NE(h.find("X-Three: small"), std::string::npos);
    EXPECT_STREQ(curlCtxRespBodyGet(c.ctx), "ok");
}

TEST(BufferCallback, StoresWhatFitsAndDropsTheRest)
{
    struct Step {
        size_t n;
        char fill;
        size_t size_after;
    };
    // size_after is the fill level expected once the step is done; it stays the same when a chunk
    // is refused. In the last row 5000 + 5000 is too much, but 5000 + 100 fits and gives 5100.
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"first chunk replaces old text", {{3, 'a', 3}}},
        {"chunks append", {{3, 'a', 3}, {2, 'b', 5}}},
        {"8191 bytes fit", {{8191, 'a', 8191}}},
        {"8192 bytes are dropped", {{8192, 'a', 0}}},
        {"a chunk reaching the end is dropped, a smaller one still fits",
         {{5000, 'a', 5000}, {5000, 'b', 5000}, {100, 'c', 5100}}},
    };
    for (const auto &c : cases) {
        HTTP_RESPONSE resp;
        // Filled with a visible character so that a missing terminator after the stored text shows
        // up in the comparison. The last byte is zero to keep such a failure inside the array.
        memset(resp.str, 'Z', sizeof resp.str);
        resp.str[sizeof resp.str - 1] = '\0';
        resp.size = 0;
        std::string expect;
        for (const auto &s : c.steps) {
            std::string chunk(s.n, s.fill);
            // The callback must report the full count even for a chunk it drops, because libcurl
            // takes a differing count as a write error and ends the transfer.
            EXPECT_EQ(write_data_callback_buffer(chunk.data(), 1, s.n, &resp), s.n) << c.name;
            // The expected text grows only when the chunk was taken whole. A partly stored chunk
            // would leave expect behind and make the text comparison fail.
            if (resp.size == expect.size() + s.n)
                expect += chunk;
            EXPECT_EQ(resp.size, s.size_after) << c.name;
        }
        // After a lone dropped chunk nothing has been stored, so the text is left out of the
        // comparison and the size alone counts.
        if (resp.size > 0) {
            EXPECT_EQ(std::string(resp.str), expect) << c.name;
        }
    }
}

TEST(ReadCallback, HandsOutTheBodyInPieces)
{
    const char text[] = "0123456789";
    // The same object goes to the three calls, and the callback's place in the text carries over
    // from one to the next.
    POST_DATA post = {text, 10};
    char buf[8];
    EXPECT_EQ(read_data_callback(buf, 1, 4, &post), 4u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // The room offered is size times count, 2 * 4 = 8 bytes, but six remain. The result counts
    // bytes, not items, so it is 6 and not 3.
    EXPECT_EQ(read_data_callback(buf, 2, 4, &post), 6u);
    EXPECT_EQ(std::string(buf, 6), "456789");
    // Zero tells libcurl that the body is complete.
    EXPECT_EQ(read_data_callback(buf, 1, 8, &post), 0u);
}

TEST_F(Transfer, DownloadFileOnlyForGetAndClearedAfterEveryRequest)
{
    FakeHttpServer srv(R"([{"path": "/blob", "body": "blob-bytes"}, {"path": "/text", "body": "in-memory"}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    TempDir dir;
    std::string file = dir / "out.bin";
    Curl c;
    // Fills the in-memory body first, so the check after the download can show that a body sent to
    // a file does not replace it.
    ASSERT_EQ(qmcMgrCurlGet((srv.url() + "/text").c_str(), c.ctx, nullptr), OK);

    ASSERT_EQ(curlCtxFileNameSet(c.ctx, file.c_str(), file.size()), OK);
    // The HEAD uses up the file name without creating the file. Were the setting kept, a later GET
    // on this context would write to a file its caller did not ask for.
    ASSERT_EQ(qmcMgrCurlHead((srv.url() + "/blob").c_str(), c.ctx, nullptr), OK);
    EXPECT_FALSE(c.ctx->save_to_file);
    EXPECT_FALSE(std::filesystem::exists(file));

    ASSERT_EQ(curlCtxFileNameSet(c.ctx, file.c_str(), file.size()), OK);
    ASSERT_EQ(qmcMgrCurlGet((srv.url() + "/blob").c_str(), c.ctx, nullptr), OK);
    EXPECT_EQ(qmctest::readFile(file), "blob-bytes");
    EXPECT_FALSE(c.ctx->save_to_file);
    EXPECT_EQ(c.ctx->stream, nullptr);
    EXPECT_STREQ(curlCtxRespBodyGet(c.ctx), "in-memory");

    /* A file that cannot be opened fails the request before any transfer. */
    std::string bad = dir / "missing-dir/out.bin";
    ASSERT_EQ(curlCtxFileNameSet(c.ctx, bad.c_str(), bad.size()), OK);
    // A marker again: it survives because opening the file fails before the response fields are
    // reset. The file setting is cleared all the same.
    c.ctx->http_response_code = 299;
    EXPECT_EQ(qmcMgrCurlGet((srv.url() + "/blob").c_str(), c.ctx, nullptr), ERROR);
    EXPECT_EQ(c.ctx->http_response_code, 299);
    EXPECT_FALSE(c.ctx->save_to_file);

    // An empty name and one of 1024 characters are both refused.
    EXPECT_EQ(curlCtxFileNameSet(c.ctx, "", 0), ERROR);
    EXPECT_EQ(curlCtxFileNameSet(c.ctx, std::string(1024, 'f').c_str(), 1024), ERROR);
}

/* A download file that cannot take the body fails the request, also when only the last buffered
 * bytes, written as the file is closed, do not fit. */
TEST_F(Transfer, DownloadFileThatCannotBeWrittenFailsTheRequest)
{
    FakeHttpServer srv(R"([{"path": "/small", "body_size": 100}, {"path": "/large", "body_size": 2097152}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    // /dev/full opens normally but fails writes with no space left. 100 bytes stay in the stream's
    // buffer until it is closed, so libcurl sees no error; 2 MiB overflow the buffer during the
    // transfer, and libcurl reports the failed write.
    const struct {
        const char *path;
        CURLcode result;
    } cases[] = {
        {"/small", CURLE_OK},          /* the transfer itself succeeded */
        {"/large", CURLE_WRITE_ERROR}, /* a write during the transfer failed */
    };
    for (const auto &c : cases) {
        Curl k;
        ASSERT_EQ(curlCtxFileNameSet(k.ctx, "/dev/full", 9), OK);
        // The request's own status is the one to trust here: for /small it is ERROR although the
        // libcurl code is CURLE_OK.
        EXPECT_EQ(qmcMgrCurlGet((srv.url() + c.path).c_str(), k.ctx, nullptr), ERROR) << c.path;
        EXPECT_EQ(curlCtxErrnoGet(k.ctx), c.result) << c.path;
        EXPECT_EQ(k.ctx->stream, nullptr) << c.path;
        EXPECT_FALSE(k.ctx->save_to_file) << c.path;
    }
}

/* One GET with the verbose switch on; what went to standard error lands in *err. */
STATUS verboseGet(const std::string &url, CURL_CTX *ctx, std::string *err)
{
    // The switch is a global of the manager, not part of ctx, so it is turned off again before
    // returning and later requests stay quiet.
    _qmcMgrVerboseFlag = 1;
    qmctest::StderrCapture cap;
    STATUS status = qmcMgrCurlGet(url.c_str(), ctx, nullptr);
    *err = cap.text();
    _qmcMgrVerboseFlag = 0;
    return status;
}

/* A body bounded by curlCtxDownloadLimitSet stops once more than the limit has arrived, whether its
 * length was announced or not, into a file or into memory; the bound holds for one request. */
TEST_F(Transfer, DownloadLimitStopsALargerBodyForOneRequest)
{
    FakeHttpServer srv(R"([{"path": "/len100", "body_size": 100},
                           {"path": "/stream100", "body_size": 100, "no_length": true, "chunks": [60]},
                           {"path": "/len1", "body": "x"},
                           {"path": "/empty", "status": 200}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    TempDir dir;
    std::string file = dir / "out.bin";
    // An announced length is refused from the header, while an unannounced one is noticed as the
    // bytes arrive, hence the two error codes. Limit 0 ends in the write error too, which fits
    // libcurl's reading of a maximum size of 0 as no maximum.
    const struct {
        const char *name;
        const char *path;
        bool to_file;
        long long limit;
        CURLcode result; /* CURLE_OK: the whole body arrives */
    } cases[] = {
        {"announced length over the limit", "/len100", true, 99, CURLE_FILESIZE_EXCEEDED},
        {"streamed body over the limit", "/stream100", true, 99, CURLE_WRITE_ERROR},
        {"announced length at the limit", "/len100", true, 100, CURLE_OK},
        {"streamed body at the limit", "/stream100", true, 100, CURLE_OK},
        {"limit 0, empty body", "/empty", true, 0, CURLE_OK},
        {"limit 0, one byte", "/len1", true, 0, CURLE_WRITE_ERROR},
        {"body in memory over the limit", "/stream100", false, 50, CURLE_WRITE_ERROR},
        {"body in memory at the limit", "/len100", false, 100, CURLE_OK},
    };
    for (const auto &c : cases) {
        Curl k;
        if (c.to_file) {
            ASSERT_EQ(curlCtxFileNameSet(k.ctx, file.c_str(), file.size()), OK);
        }
        ASSERT_EQ(curlCtxDownloadLimitSet(k.ctx, c.limit), OK);
        std::string err;
        STATUS status = verboseGet(srv.url() + c.path, k.ctx, &err);
        EXPECT_EQ(curlCtxErrnoGet(k.ctx), c.result) << c.name;
        // Both one-shot settings must be gone after a failed request as well as after a good one,
        // since the context can be used again.
        EXPECT_FALSE(k.ctx->download_limited) << c.name;
        EXPECT_FALSE(k.ctx->save_to_file) << c.name;
        std::string message = "download exceeds its size of " + std::to_string(c.limit) + " bytes\n";
        if (c.result != CURLE_OK) {
            EXPECT_EQ(status, ERROR) << c.name;
            EXPECT_NE(err.find(message), std::string::npos) << c.name << ": " << err;
            if (c.to_file) {
                // The file may hold the start of the body but no byte past the limit: a bound of
                // 99 leaves at most 99 of the 100 bytes.
                EXPECT_LE(std::filesystem::file_size(file), static_cast<uintmax_t>(c.limit)) << c.name;
            }
            continue;
        }
        EXPECT_EQ(status, OK) << c.name << ": " << err;
        EXPECT_EQ(err.find(message), std::string::npos) << c.name;
        std::string body = c.to_file ? qmctest::readFile(file) : std::string(curlCtxRespBodyGet(k.ctx));
        // In the rows that succeed the limit equals the body's length, so it doubles as the
        // expected size: 100 bytes, or 0 for the empty answer.
        EXPECT_EQ(body.size(), static_cast<size_t>(c.limit)) << c.name;

        /* The next request has no bound unless one is set again. */
        EXPECT_EQ(qmcMgrCurlGet((srv.url() + "/stream100").c_str(), k.ctx, nullptr), OK) << c.name;
        EXPECT_EQ(strlen(curlCtxRespBodyGet(k.ctx)), 100u) << c.name;
    }
    Curl k;
    // A negative limit is refused and does not switch the bound on.
    EXPECT_EQ(curlCtxDownloadLimitSet(k.ctx, -1), ERROR);
    EXPECT_FALSE(k.ctx->download_limited);
}

/* A body kept in memory stops at the capture size (8191 bytes) however it arrives, instead of being
 * read and dropped without end; the status of its response stays readable for the caller. */
TEST_F(Transfer, BodyKeptInMemoryStopsAtTheCaptureSize)
{
    FakeHttpServer srv(R"([{"path": "/len8191", "body_size": 8191},
                           {"path": "/len8192", "body_size": 8192},
                           {"path": "/stream8192", "body_size": 8192, "no_length": true, "chunks": [4000]},
                           {"path": "/endless", "endless": true},
                           {"path": "/endless404", "status": 404, "endless": true}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    // 8191 is the last size that fits. One byte more is refused from its announced length, or
    // stopped while streaming when there is none; the endless bodies show that the request returns
    // at all.
    const struct {
        const char *path;
        CURLcode result;
        long status;
    } cases[] = {
        {"/len8191", CURLE_OK, 200},
        {"/len8192", CURLE_FILESIZE_EXCEEDED, 200},
        {"/stream8192", CURLE_WRITE_ERROR, 200},
        {"/endless", CURLE_WRITE_ERROR, 200},
        {"/endless404", CURLE_WRITE_ERROR, 404},
    };
    for (const auto &c : cases) {
        Curl k;
        std::string err;
        STATUS status = verboseGet(srv.url() + c.path, k.ctx, &err);
        EXPECT_EQ(curlCtxErrnoGet(k.ctx), c.result) << c.path;
        // Unlike a failed connection or a timeout, which leave 0, a body cut at the capture size
        // keeps its status. A caller can still tell a 404 with a huge error page from a 200.
        EXPECT_EQ(curlCtxHttpRespCodeGet(k.ctx), c.status) << c.path;
        bool over = c.result != CURLE_OK;
        EXPECT_EQ(status, over ? ERROR : OK) << c.path;
        // This flag separates an oversized body from other transfer errors, which give ERROR as
        // well.
        EXPECT_EQ(curlCtxBodyOverLimitGet(k.ctx), over ? TRUE : FALSE) << c.path;
        EXPECT_EQ(err.find("response body exceeds 8191 bytes\n") != std::string::npos, over) << c.path << ": " << err;
        if (!over) {
            EXPECT_EQ(strlen(curlCtxRespBodyGet(k.ctx)), 8191u);
        }
        /* A cut body is never taken for the answer, even where its first part would parse. */
        EXPECT_EQ(curlCtxRespBodyJsonLoad(k.ctx), nullptr) << c.path;
    }
}

/* Every transfer has an overall deadline besides the stall limit, which a body dripping in a few
 * bytes a second never trips; QMC_TRANSFER_TIMEOUT shortens it here, in memory and into a file. */
TEST_F(Transfer, DeadlineEndsADrippingBody)
{
    FakeHttpServer srv(R"([{"path": "/drip", "drip": true}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    // One second of total time for each request, so the two passes take about two seconds
    // together. The next SetUp removes the variable.
    setenv("QMC_TRANSFER_TIMEOUT", "1", 1);
    TempDir dir;
    std::string file = dir / "out.bin";
    for (bool to_file : {false, true}) {
        Curl k;
        if (to_file) {
            ASSERT_EQ(curlCtxFileNameSet(k.ctx, file.c_str(), file.size()), OK);
        }
        EXPECT_EQ(qmcMgrCurlGet((srv.url() + "/drip").c_str(), k.ctx, nullptr), ERROR) << to_file;
        EXPECT_EQ(curlCtxErrnoGet(k.ctx), CURLE_OPERATION_TIMEDOUT) << to_file;
        // The server had begun to answer, yet the status reads 0: a response that ran out of time
        // counts as none, in contrast to one cut for its size.
        EXPECT_EQ(curlCtxHttpRespCodeGet(k.ctx), 0) << to_file;
    }
}

TEST_F(Transfer, TlsVerificationWithTheCaVariables)
{
    TlsServer t;
    ASSERT_TRUE(t.ok()) << t.error;
    const TlsFiles &tls = t.tls;
    FakeHttpServer &srv = *t.srv;
    std::string url = srv.url() + "/v2/";
    const struct {
        const char *name;
        BOOL secure;
        const char *ca_file;
        const char *ca_path;
        bool ok;
    } cases[] = {
        {"verified without the test CA", TRUE, nullptr, nullptr, false},
        {"missing CA file falls back to the default store", TRUE, "/nonexistent/ca.crt", nullptr, false},
        {"CA file", TRUE, tls.caCert.c_str(), nullptr, true},
        {"CA directory", TRUE, nullptr, tls.caDir.c_str(), true},
        {"verification off", FALSE, nullptr, nullptr, true},
    };
    for (const auto &c : cases) {
        // Each row sets or removes both variables, so nothing carries over from the row before.
        // The file row would otherwise make the directory row pass by itself.
        c.ca_file ? setenv("QMC_TLS_CA_CERT_FILE", c.ca_file, 1) : unsetenv("QMC_TLS_CA_CERT_FILE");
        c.ca_path ? setenv("QMC_TLS_CA_CERT_PATH", c.ca_path, 1) : unsetenv("QMC_TLS_CA_CERT_PATH");
        Curl k;
        curlCtxSecureSet(k.ctx, c.secure);
        EXPECT_EQ(qmcMgrCurlGet(url.c_str(), k.ctx, nullptr), c.ok ? OK : ERROR) << c.name;
        if (c.ok) {
            EXPECT_EQ(curlCtxHttpRespCodeGet(k.ctx), 200) << c.name;
        } else {
            // The exact code matters: a server that could not be reached would give ERROR too and
            // would prove nothing about verification.
            EXPECT_EQ(curlCtxErrnoGet(k.ctx), CURLE_PEER_FAILED_VERIFICATION) << c.name;
        }
    }
}

TEST_F(Transfer, TlsHostNameMustMatchTheCertificate)
{
    TlsServer t;
    ASSERT_TRUE(t.ok()) << t.error;
    const TlsFiles &tls = t.tls;
    FakeHttpServer &srv = *t.srv;
    // With the CA known the certificate chain is accepted, which leaves the host name as the one
    // reason for the refusal.
    setenv("QMC_TLS_CA_CERT_FILE", tls.caCert.c_str(), 1);
    /* The certificate names 127.0.0.1, 127.0.0.2 and localhost, not this name. */
    ASSERT_EQ(qmcMgrTestConnectToAdd(("other.example:443:127.0.0.1:" + std::to_string(srv.port())).c_str()), OK);
    Curl c;
    // The connection goes to the loopback server, but the name checked is still the one in the
    // URL, other.example.
    curlCtxSecureSet(c.ctx, TRUE);
    EXPECT_EQ(qmcMgrCurlGet("https://other.example/v2/", c.ctx, nullptr), ERROR);
    EXPECT_EQ(curlCtxErrnoGet(c.ctx), CURLE_PEER_FAILED_VERIFICATION);
    // Turning verification off drops the name check together with the chain check, so the same URL
    // now succeeds.
    curlCtxSecureSet(c.ctx, FALSE);
    EXPECT_EQ(qmcMgrCurlGet("https://other.example/v2/", c.ctx, nullptr), OK);
    // The mapping is not tied to the context, so deleting c would not remove it.
    qmcMgrTestConnectToAdd(nullptr);
}

TEST_F(Transfer, RedirectIsFollowedAndBothResponsesCaptured)
{
    FakeHttpServer srv(R"([{"path": "/start", "status": 307, "headers": {"Location": "/final"}},
                           {"path": "/final", "body": "done", "headers": {"X-Final": "yes"}}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    Curl c;
    ASSERT_EQ(qmcMgrCurlGet((srv.url() + "/start").c_str(), c.ctx, nullptr), OK);
    EXPECT_EQ(curlCtxHttpRespCodeGet(c.ctx), 200);
    std::string h = curlCtxRespHeaderGet(c.ctx);
    // The blanks around the numbers match them as they stand in a status line, and not as digits
    // inside some other header value.
    size_t first = h.find(" 307 "), second = h.find(" 200 ");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    // Headers of both responses are kept in order of arrival, so a reader looking for a header of
    // the final answer has to search past the first block. The body is that of the last response
    // alone.
    EXPECT_LT(first, second);
    EXPECT_NE(h.find("X-Final: yes"), std::string::npos);
    EXPECT_STREQ(curlCtxRespBodyGet(c.ctx), "done");
}

TEST_F(Transfer, RedirectsAreBoundedInNumberAndProtocol)
{
    FakeHttpServer srv(R"([{"path": "/loop", "status": 302, "headers": {"Location": "/loop"}},
                           {"path": "/file", "status": 302, "headers": {"Location": "file:///etc/passwd"}},
                           {"path": "/ftp", "status": 302, "headers": {"Location": "ftp://127.0.0.1/x"}}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    Curl c;
    EXPECT_EQ(qmcMgrCurlGet((srv.url() + "/loop").c_str(), c.ctx, nullptr), ERROR);
    EXPECT_EQ(curlCtxErrnoGet(c.ctx), CURLE_TOO_MANY_REDIRECTS);
    // A redirect must not lead from HTTP to a local file or to another protocol. libcurl refuses
    // the target itself, so the code differs from that of the loop.
    for (const char *path : {"/file", "/ftp"}) {
        EXPECT_EQ(qmcMgrCurlGet((srv.url() + path).c_str(), c.ctx, nullptr), ERROR) << path;
        EXPECT_EQ(curlCtxErrnoGet(c.ctx), CURLE_UNSUPPORTED_PROTOCOL) << path;
    }
    /* The loop stopped after the cap: 1 request + QMC_MGR_CURL_MAX_REDIRS redirects followed. */
    std::string log = srv.log();
    size_t count = 0;
    // The quotes in the pattern match the whole path as the server logs it. Moving pos one past
    // each hit keeps find from returning the same place again.
    for (size_t pos = 0; (pos = log.find("\"/loop\"", pos)) != std::string::npos; ++pos)
        ++count;
    EXPECT_EQ(count, static_cast<size_t>(QMC_MGR_CURL_MAX_REDIRS) + 1);
}

TEST_F(Transfer, CredentialsDoNotFollowARedirectToAnotherHost)
{
    // A second loopback address makes this a different host for libcurl. It has to be started
    // first, because its address and port go into the Location header of the other server.
    FakeHttpServer other(R"([{"path": "*", "body": "{}"}])", nullptr, "127.0.0.2");
    ASSERT_TRUE(other.ok()) << other.error();
    FakeHttpServer first(R"([{"path": "/go", "status": 302, "headers": {"Location": ")" + other.url() +
                         R"(/landed"}}])");
    ASSERT_TRUE(first.ok()) << first.error();
    std::string url = first.url() + "/go";

    // secret is the text looked for in the server logs, in the form in which that credential is
    // sent. The last row uses a header line given by the caller, which does not pass through the
    // context's own credentials.
    const struct {
        const char *name;
        HTTP_AUTH_METHOD method;
        const char *header_line;
        const char *secret;
    } cases[] = {
        {"basic", HTTP_AUTH_METHOD_BASIC, nullptr, "dXNlcjpwYXNzd29yZA"},
        {"bearer", HTTP_AUTH_METHOD_BEARER, nullptr, "bearer-token-value"},
        {"explicit header", HTTP_AUTH_METHOD_BASIC, "Authorization: AWS4-HMAC-SHA256 Signature=sig-value",
         "sig-value"},
    };
    for (const auto &c : cases) {
        Curl k;
        // User, password and token are set in each row, so the method or the explicit line decides
        // what is sent. h stays null in the rows without a line.
        ASSERT_EQ(curlCtxUserNameSet(k.ctx, "user", 4), OK);
        ASSERT_EQ(curlCtxUserPwdSet(k.ctx, "password", 8), OK);
        ASSERT_EQ(curlCtxBearerTokenSet(k.ctx, "bearer-token-value", 18), OK);
        curlCtxAuthMethodSet(k.ctx, c.method);
        HTTP_HEADER *h = nullptr;
        if (c.header_line) {
            h = httpHeaderCreate();
            ASSERT_EQ(httpHeaderAppend(h, c.header_line), OK);
        }
        EXPECT_EQ(qmcMgrCurlGet(url.c_str(), k.ctx, h), OK) << c.name;
        EXPECT_EQ(curlCtxHttpRespCodeGet(k.ctx), 200) << c.name;
        httpHeaderFree(h);
    }
    std::string sent = first.log(), landed = other.log();
    for (const auto &c : cases) {
        // Checked as well as the absence below, since a credential that was never sent would make
        // the redirect check pass for nothing.
        EXPECT_NE(sent.find(c.secret), std::string::npos) << c.name << " was not sent to the first host";
        EXPECT_EQ(landed.find(c.secret), std::string::npos) << c.name << " reached the other host";
    }
    // Proves that the redirect really reached the second server; with an empty log the checks for
    // absence would hold trivially.
    EXPECT_NE(landed.find("/landed"), std::string::npos);
    EXPECT_EQ(landed.find("Authorization"), std::string::npos);
}

TEST_F(Transfer, ExplicitAuthorizationLineReplacesTheContextCredentials)
{
    FakeHttpServer srv(R"([{"path": "*", "body": "{}"}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    Curl c;
    // A context with a user and password and no method set sends Basic credentials, as the trace
    // test below shows. The explicit line has to take their place, not join them.
    ASSERT_EQ(curlCtxUserNameSet(c.ctx, "AKID", 4), OK);
    ASSERT_EQ(curlCtxUserPwdSet(c.ctx, "the-secret-key", 14), OK);
    HTTP_HEADER *h = httpHeaderCreate();
    ASSERT_EQ(httpHeaderAppend(h, "Authorization: Custom value"), OK);
    const char body[] = "{\"a\": 1}";
    // strlen leaves the terminator out, so the body is 8 bytes long.
    POST_DATA post = {body, strlen(body)};
    ASSERT_EQ(qmcMgrCurlPost((srv.url() + "/post").c_str(), c.ctx, &post, h), OK);
    httpHeaderFree(h);
    std::string log = srv.log();
    EXPECT_NE(log.find("\"Authorization\": \"Custom value\""), std::string::npos) << log;
    EXPECT_EQ(log.find("Basic"), std::string::npos) << log;
    EXPECT_NE(log.find("\"method\": \"POST\""), std::string::npos);
    // The log is JSON, so the quotes inside the body appear there with a backslash before them.
    EXPECT_NE(log.find("\"body\": \"{\\\"a\\\": 1}\""), std::string::npos) << log;
}

TEST_F(Transfer, TraceShowsNoCredentials)
{
    FakeHttpServer srv(R"([{"path": "*", "body": "{}"}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    // Declared outside the block so that the text outlives the capture, and failure messages are
    // printed after the capture has ended.
    std::string trace;
    {
        Curl c;
        curlCtxVerboseSet(c.ctx, 1);
        ASSERT_EQ(curlCtxUserNameSet(c.ctx, "user", 4), OK);
        ASSERT_EQ(curlCtxUserPwdSet(c.ctx, "password", 8), OK);
        qmctest::StderrCapture cap;
        EXPECT_EQ(qmcMgrCurlGet((srv.url() + "/v2/").c_str(), c.ctx, nullptr), OK);
        // The second request on the same context switches from Basic to Bearer, so one trace
        // covers both kinds of credential.
        curlCtxAuthMethodSet(c.ctx, HTTP_AUTH_METHOD_BEARER);
        ASSERT_EQ(curlCtxBearerTokenSet(c.ctx, "bearer-token-value", 18), OK);
        EXPECT_EQ(qmcMgrCurlGet((srv.url() + "/v2/").c_str(), c.ctx, nullptr), OK);
        trace = cap.text();
    }
    // These two checks come first in meaning: an empty trace would satisfy the ones for absence
    // below.
    EXPECT_NE(trace.find("> GET /v2/"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Authorization: [redacted]"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("dXNlcjpwYXNzd29yZA"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("password"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("bearer-token-value"), std::string::npos) << trace;
    /* The server did get them. */
    EXPECT_NE(srv.log().find("Basic dXNlcjpwYXNzd29yZA=="), std::string::npos);
    EXPECT_NE(srv.log().find("Bearer bearer-token-value"), std::string::npos);
}

TEST(CurlCtx, SettersCheckLengthsAndDeleteIgnoresNull)
{
    Curl c;
    // The setters run while the table is being built, and the loop then looks at the stored
    // results. Each row is a length that must be refused: zero, a null text, or one past the
    // longest allowed password of 4095.
    const struct {
        const char *name;
        STATUS status;
        int err;
    } cases[] = {
        {"empty user", curlCtxUserNameSet(c.ctx, "u", 0), QMC_MGR_ERR_INVALID_ARG},
        {"null user", curlCtxUserNameSet(c.ctx, nullptr, 3), QMC_MGR_ERR_INVALID_ARG},
        {"user 256", curlCtxUserNameSet(c.ctx, std::string(256, 'u').c_str(), 256), QMC_MGR_ERR_INVALID_ARG},
        {"pwd 4096", curlCtxUserPwdSet(c.ctx, std::string(4096, 'p').c_str(), 4096), QMC_MGR_ERR_INVALID_ARG},
    };
    for (const auto &k : cases)
        EXPECT_EQ(k.status, ERROR) << k.name;
    errnoSet(0);
    EXPECT_EQ(curlCtxUserPwdSet(c.ctx, std::string(4095, 'p').c_str(), 4095), OK);
    errnoSet(0);
    // A token that is too long is reported through the status alone and errno stays 0, so a caller
    // cannot rely on errno to explain this failure.
    EXPECT_EQ(curlCtxBearerTokenSet(c.ctx, std::string(4096, 't').c_str(), 4096), ERROR);
    EXPECT_EQ(errnoGet(), 0);
    EXPECT_EQ(curlCtxBearerTokenSet(c.ctx, "t", 0), ERROR);
    EXPECT_EQ(curlCtxBearerTokenSet(c.ctx, std::string(4095, 't').c_str(), 4095), OK);
    /* Not token68 text: refused, the token before stays. */
    EXPECT_EQ(curlCtxBearerTokenSet(c.ctx, "t\r\nX: 1", 7), ERROR);
    EXPECT_EQ(std::string(c.ctx->bearer_token), std::string(4095, 't'));
    curlCtxDelete(nullptr);
}

} // namespace
