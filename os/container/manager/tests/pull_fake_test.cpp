/* Pulls from a small fake registry, for what the real registry will not serve: a Docker schema-2
 * manifest by tag, blobs and manifests streamed without end or dripping, hand-made manifests and
 * manifest lists with broken or hostile entries, and a pull killed midway. Every failure must keep
 * the image an earlier pull stored and write nothing outside the store. */
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "okaptest/child_process.h"
#include "okaptest/wait_for.h"
#include "pull_support.h"

namespace {

namespace fs = std::filesystem;
using pulltest::readFile;

/* The manifest tagged 'tag' in an OCI layout: its digest, config digest and layer digests. */
struct ManifestInfo {
    std::string digest, bytes, config;
    std::vector<std::string> layers;
};

ManifestInfo manifestOf(const pulltest::Layout &lay, const std::string &tag)
{
    ManifestInfo m;
    json_t *index = json_load_file((lay.path() + "/index.json").c_str(), 0, nullptr);
    size_t i;
    json_t *d;
    json_array_foreach(json_object_get(index, "manifests"), i, d)
    {
        const char *ref = json_string_value(
            json_object_get(json_object_get(d, "annotations"), "org.opencontainers.image.ref.name"));
        if (ref != nullptr && tag == ref)
            m.digest = json_string_value(json_object_get(d, "digest"));
    }
    json_decref(index);
    if (m.digest.empty())
        return m;
    m.bytes = readFile(lay.path() + "/blobs/sha256/" + m.digest.substr(7));
    json_t *manifest = json_loads(m.bytes.c_str(), 0, nullptr);
    if (const char *c = json_string_value(json_object_get(json_object_get(manifest, "config"), "digest")))
        m.config = c;
    json_array_foreach(json_object_get(manifest, "layers"), i, d)
    {
        m.layers.push_back(json_string_value(json_object_get(d, "digest")));
    }
    json_decref(manifest);
    return m;
}

/* An OCI layout with a quilmar/amd64 image "q" (also as Docker schema 2, "qd") and a linux/arm64
 * image "l". Pulls start in an empty directory outside the store, which must stay empty. */
class FakePull : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(chdir(outside_.path().c_str()), 0);
        ASSERT_TRUE(lay_.ok()) << lay_.error();
        ASSERT_TRUE(lay_.image("q", "quilmar", "amd64") && lay_.image("l", "linux", "arm64") &&
                    lay_.docker("q", "qd"))
            << lay_.error();
        q_ = manifestOf(lay_, "q");
        qd_ = manifestOf(lay_, "qd");
        l_ = manifestOf(lay_, "l");
        ASSERT_EQ(q_.layers.size(), 1u);
    }
    void TearDown() override
    {
        EXPECT_TRUE(fs::is_empty(outside_.path())) << "a pull wrote outside the store";
        unsetenv("QMC_TRANSFER_TIMEOUT");
    }

    /* Pulls "team/app:good" (the linux image: only its index entry matters here), as the image a
     * failed pull must keep; returns its index.json. */
    std::string pullGood(const pulltest::FakeRegistry &fake) { return pullGood(fake, store_); }
    std::string pullGood(const pulltest::FakeRegistry &fake, const pulltest::Store &store)
    {
        pulltest::Ctx good(fake.host() + "/team/app:good");
        qmcRegistryCtxSecureSet(good.get(), FALSE);
        auto g = pulltest::pull(good.get());
        EXPECT_EQ(g.status, OK) << g.output;
        return readFile(store / "app/index.json");
    }
    /* Serves document under a tag of its own and pulls it. */
    pulltest::PullResult pullDocument(const pulltest::FakeRegistry &fake, const std::string &document)
    {
        std::string tag = "team/app:doc" + std::to_string(++documents_);
        fake.tag(tag, fake.putBlob(document));
        pulltest::Ctx ctx(fake.host() + "/" + tag);
        qmcRegistryCtxSecureSet(ctx.get(), FALSE);
        return pulltest::pull(ctx.get());
    }
    /* The image pulled by pullGood is still there, whole, and nothing else is in the store. */
    void expectGoodKept(const std::string &index, const std::string &what) { expectGoodKept(index, what, store_); }
    void expectGoodKept(const std::string &index, const std::string &what, const pulltest::Store &store)
    {
        EXPECT_EQ(readFile(store / "app/index.json"), index) << what;
        std::string out;
        EXPECT_TRUE(pulltest::layoutCheck(store / "app", &out)) << what << ": " << out;
        EXPECT_EQ(store.entries(), std::vector<std::string>{"app"}) << what;
    }

    /* A pull whose manifest or config (the blob with this digest) drips in ends with a timed-out
     * transfer and keeps the image pulled before. */
    void dripEndsAtItsDeadline(const std::string &what, const std::string &digest, const pulltest::Store &store)
    {
        pulltest::FakeRegistry fake(lay_, {"team/app:good=l", "team/app:bad=q"}, {}, {digest});
        ASSERT_TRUE(fake.ok()) << fake.error();
        std::string index = pullGood(fake, store);

        pulltest::Ctx bad(fake.host() + "/team/app:bad");
        qmcRegistryCtxSecureSet(bad.get(), FALSE);
        auto r = pulltest::pull(bad.get());
        EXPECT_EQ(r.status, ERROR) << what;
        EXPECT_EQ(r.err, QMC_MGR_ERR_CURL) << what << "\n" << r.output;
        EXPECT_EQ(curlCtxErrnoGet(bad.st()->curl_ctx), CURLE_OPERATION_TIMEDOUT) << what;
        EXPECT_NE(r.output.find("Timeout was reached"), std::string::npos) << r.output;
        expectGoodKept(index, what, store);
    }

    pulltest::TempDir outside_;
    pulltest::Layout lay_;
    ManifestInfo q_, qd_, l_;
    pulltest::Store store_;
    int documents_ = 0;
};

TEST_F(FakePull, DockerSchemaTwoTagIsStoredUnchanged)
{
    pulltest::FakeRegistry fake(lay_, {"team/app:s2=qd"});
    ASSERT_TRUE(fake.ok()) << fake.error();
    pulltest::Ctx ctx(fake.host() + "/team/app:s2");
    qmcRegistryCtxSecureSet(ctx.get(), FALSE);
    auto r = pulltest::pull(ctx.get());
    ASSERT_EQ(r.status, OK) << std::hex << r.err << "\n" << r.output;
    EXPECT_EQ(ctx.st()->image_config.manifest_type, DOCKER_MANIFEST_V2S2);
    EXPECT_STREQ(ctx.st()->transfer_protocol, "http");

    std::string dir = store_ / "app";
    EXPECT_EQ(std::string(r.info.image_path), dir);
    EXPECT_EQ(readFile(dir + "/blobs/sha256/" + qd_.digest.substr(7)), qd_.bytes);
    EXPECT_NE(readFile(dir + "/index.json").find("\"application/vnd.oci.image.manifest.v1+json\""),
              std::string::npos);
    std::string out;
    EXPECT_TRUE(pulltest::layoutCheck(dir, &out)) << out;
    EXPECT_EQ(store_.entries(), std::vector<std::string>{"app"});
}

/* The image's directory is the store root, a '/' unless the root ends in '/' or '\\', and the image
 * name, as IMAGE_INFO names it; the pull ends in the directory that holds it, with nothing else
 * left behind. (On this host a '\\' is no separator: "img\\app" is one name beside "img\\".) */
TEST_F(FakePull, ImageDirectoryIsTheRootJoinedAsWritten)
{
    pulltest::FakeRegistry fake(lay_, {"team/app:1=q"});
    ASSERT_TRUE(fake.ok()) << fake.error();
    struct Case {
        const char *root;
        const char *parent; /* where the pull ends, below the store */
        std::vector<std::string> entries;
    } cases[] = {
        {"img//", "img", {"img"}},
        {"img\\", "", {"img\\app"}},
    };
    for (const Case &c : cases) {
        pulltest::Store store;
        setenv("QMC_IMAGE_PATH", (store / c.root).c_str(), 1);
        pulltest::Ctx ctx(fake.host() + "/team/app:1");
        qmcRegistryCtxSecureSet(ctx.get(), FALSE);
        auto r = pulltest::pull(ctx.get());
        ASSERT_EQ(r.status, OK) << c.root << "\n" << r.output;
        std::string dir = store / (std::string(c.root) + "app");
        EXPECT_EQ(std::string(r.info.image_path), dir) << c.root;
        EXPECT_NE(r.output.find("Pull Success: " + dir + "\n"), std::string::npos) << r.output;
        std::string out;
        EXPECT_TRUE(pulltest::layoutCheck(dir, &out)) << c.root << ": " << out;
        EXPECT_EQ(store.entries(), c.entries) << c.root;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        EXPECT_EQ(fs::path(cwd), fs::canonical(store / c.parent)) << c.root;
    }
}

/* A registry that streams a manifest or blob without end must not fill the disk: the transfer stops
 * past the descriptor's size (or the manifest cap). One that drips it must not hold the pull: the
 * transfer's deadline (shortened here) ends it. Either way the pull fails with a transfer error and
 * the image pulled before stays as it was. */
TEST_F(FakePull, EndlessAndDrippingDownloadsStopAndKeepThePreviousImage)
{
    setenv("QMC_TRANSFER_TIMEOUT", "2", 1);
    struct Case {
        const char *what;
        std::string digest;
        bool drip;
        CURLcode result;
    } cases[] = {
        {"endless layer", q_.layers[0], false, CURLE_WRITE_ERROR},
        {"endless config", q_.config, false, CURLE_WRITE_ERROR},
        {"endless manifest", q_.digest, false, CURLE_WRITE_ERROR},
        {"dripping layer", q_.layers[0], true, CURLE_OPERATION_TIMEDOUT},
        {"dripping manifest", q_.digest, true, CURLE_OPERATION_TIMEDOUT},
    };
    for (const Case &c : cases) {
        std::vector<std::string> endless, drip;
        (c.drip ? drip : endless).push_back(c.digest);
        pulltest::FakeRegistry fake(lay_, {"team/app:good=l", "team/app:bad=q"}, endless, drip);
        ASSERT_TRUE(fake.ok()) << fake.error();
        std::string index = pullGood(fake);

        pulltest::Ctx bad(fake.host() + "/team/app:bad");
        qmcRegistryCtxSecureSet(bad.get(), FALSE);
        auto r = pulltest::pull(bad.get());
        EXPECT_EQ(r.status, ERROR) << c.what;
        EXPECT_EQ(r.err, QMC_MGR_ERR_CURL) << c.what << "\n" << r.output;
        EXPECT_EQ(curlCtxErrnoGet(bad.st()->curl_ctx), c.result) << c.what;
        expectGoodKept(index, c.what);
    }
}

/* The base probe counts by its status and challenge: a 9000-byte body (past the capture size) on the
 * 200 or on the 401 challenge does not keep the pull from authenticating and storing the image. */
TEST_F(FakePull, ProbeWithABodyPastTheCaptureSizeStillPulls)
{
    qmctest::FakeHttpServer realm(R"([{"path": "/t*", "body": "{\"token\": \"tok-2\"}"}])");
    ASSERT_TRUE(realm.ok()) << realm.error();
    for (bool challenged : {false, true}) {
        std::vector<std::string> extra = {"--probe-pad", "9000"};
        if (challenged)
            extra.insert(extra.end(), {"--realm", realm.url() + "/t"});
        pulltest::FakeRegistry fake(lay_, {"team/app:1=q"}, {}, {}, extra);
        ASSERT_TRUE(fake.ok()) << fake.error();
        pulltest::Ctx ctx(fake.host() + "/team/app:1");
        qmcRegistryCtxSecureSet(ctx.get(), FALSE);
        auto r = pulltest::pull(ctx.get());
        ASSERT_EQ(r.status, OK) << challenged << std::hex << " " << r.err << "\n" << r.output;
        EXPECT_EQ(ctx.st()->curl_ctx->http_auth_method, challenged ? HTTP_AUTH_METHOD_BEARER : HTTP_AUTH_METHOD_BASIC);
        std::string out;
        EXPECT_TRUE(pulltest::layoutCheck(store_ / "app", &out)) << out;
    }
}

/* Without QMC_TRANSFER_TIMEOUT: a manifest (at most 4 MiB) has the deadline of an answer kept in
 * memory, and a blob one that follows its declared size, so neither a manifest nor a small blob
 * dripping in at 2 bytes a second (above the stall limit) holds the pull for more than about a
 * minute. The pull ends with a timed-out transfer and the image pulled before stays. The two cases
 * wait out their minute side by side, in two children of this test with a store each, so the test
 * holds one slot of a parallel run for that minute, not two. */
TEST_F(FakePull, DrippingManifestOrConfigEndsAtItsOwnDeadlineAndKeepsThePreviousImage)
{
    const struct {
        const char *what;
        std::string digest;
    } cases[] = {{"manifest", q_.digest}, {"config", q_.config}};
    fflush(stdout);
    fflush(stderr);
    okaptest::ChildProcess children[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(children[i].run([&, i] {
            /* Failures print here, in the child; its exit status tells the parent. */
            pulltest::Store own;
            dripEndsAtItsDeadline(cases[i].what, cases[i].digest, own);
            fflush(stdout);
            return ::testing::Test::HasFailure() ? 1 : 0;
        }));
    }
    for (int i = 0; i < 2; ++i) {
        std::optional<int> status = children[i].wait(240);
        ASSERT_TRUE(status) << cases[i].what << ": the pull did not end";
        EXPECT_EQ(okaptest::exitCode(*status), 0) << cases[i].what << ": see the failures printed above";
    }
}

std::string upper(std::string text)
{
    for (char &ch : text)
        ch = static_cast<char>(toupper(ch));
    return text;
}

/* Hand-made manifest lists: the walk stops at the first malformed entry; the selected entry needs a
 * digest and a media type, and its digest must be a SHA-256 digest before it goes into a URL. */
TEST_F(FakePull, ManifestListEntriesAreCheckedInOrder)
{
    pulltest::FakeRegistry fake(lay_, {});
    ASSERT_TRUE(fake.ok()) << fake.error();
    auto hostileEntry = [](const std::string &digest) {
        return "{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"" + digest +
               "\",\"size\":1,\"platform\":{\"os\":\"quilmar\",\"architecture\":\"amd64\"}}";
    };
    const std::string qEntry = "{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"" +
                               q_.digest + "\",\"size\":1,\"platform\":{\"os\":\"quilmar\",\"architecture\":\"amd64\"}}";
    const std::string lEntry = "{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"" +
                               l_.digest + "\",\"size\":1,\"platform\":{\"os\":\"linux\",\"architecture\":\"amd64\"}}";
    struct Case {
        std::string entries;
        int err;
        const char *message;
    } cases[] = {
        {"{\"digest\":\"" + l_.digest + "\"}," + qEntry, QMC_MGR_ERR_MANIFEST_PARSE, "platform not found\n"},
        {"{\"platform\":{\"architecture\":\"amd64\"}}," + qEntry, QMC_MGR_ERR_MANIFEST_PARSE, "os not found\n"},
        {"{\"platform\":{\"os\":\"quilmar\",\"architecture\":7}}," + qEntry, QMC_MGR_ERR_MANIFEST_PARSE,
         "architecture not found\n"},
        {lEntry, QMC_MGR_ERR_PLATFORM_NOT_FOUND, "no image found for os quilmar and arch amd64\n"},
        {"{\"platform\":{\"os\":\"Quilmar\",\"architecture\":\"amd64\"}}", QMC_MGR_ERR_PLATFORM_NOT_FOUND,
         "no image found for os quilmar and arch amd64\n"},
        {"{\"mediaType\":\"x\",\"platform\":{\"os\":\"quilmar\",\"architecture\":\"amd64\"}}",
         QMC_MGR_ERR_MANIFEST_PARSE, "digest not found\n"},
        {"{\"digest\":\"" + q_.digest + "\",\"platform\":{\"os\":\"quilmar\",\"architecture\":\"amd64\"}}",
         QMC_MGR_ERR_MANIFEST_PARSE, "media_type not found\n"},
        /* Digests that would name another path of the registry, or another spelling of one. */
        {hostileEntry("../../../../escape:" + q_.digest.substr(7)), QMC_MGR_ERR_MANIFEST_PARSE, "digest format error\n"},
        {hostileEntry("sha256:../../../escape"), QMC_MGR_ERR_MANIFEST_PARSE, "digest format error\n"},
        {hostileEntry(upper(q_.digest)), QMC_MGR_ERR_MANIFEST_PARSE, "digest format error\n"},
        {hostileEntry(q_.digest + "?x=1"), QMC_MGR_ERR_MANIFEST_PARSE, "digest format error\n"},
    };
    for (const Case &c : cases) {
        std::string list = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\","
                           "\"manifests\":[" + c.entries + "]}";
        std::string before = fake.log();
        auto r = pullDocument(fake, list);
        EXPECT_EQ(r.status, ERROR) << c.entries;
        EXPECT_EQ(r.err, c.err) << c.entries << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_TRUE(store_.entries().empty()) << c.entries;
        /* No entry is fetched: every case fails before the selected one's manifest is asked for. */
        std::string requests = fake.log().substr(before.size());
        EXPECT_EQ(requests.find("escape"), std::string::npos) << c.entries;
        EXPECT_EQ(requests.find("/manifests/sha256"), std::string::npos) << c.entries;
    }
}

/* Hand-made manifests: digests that are not "sha256:" and 64 lower-case hex characters are refused
 * before anything is fetched for them (even where the registry would serve such a name), and a
 * download must be exactly what its digest says. */
TEST_F(FakePull, ManifestDescriptorsAreCheckedBeforeAndAfterDownload)
{
    pulltest::FakeRegistry fake(lay_, {});
    ASSERT_TRUE(fake.ok()) << fake.error();
    std::string blobs = fake.content() + "/blobs/sha256/";
    std::string configHex = q_.config.substr(7), layerHex = q_.layers[0].substr(7);
    std::string upperLayer = upper(layerHex);
    /* The same bytes served under names that only look like their digest. */
    fs::copy_file(blobs + configHex, blobs + configHex + "0");
    fs::copy_file(blobs + layerHex, blobs + upperLayer);
    long configSize = static_cast<long>(fs::file_size(blobs + configHex));
    long layerSize = static_cast<long>(fs::file_size(blobs + layerHex));
    auto desc = [](const std::string &digest, long size) {
        return "{\"mediaType\":\"x\",\"digest\":\"" + digest + "\",\"size\":" + std::to_string(size) + "}";
    };
    std::string config = desc(q_.config, configSize), layer = desc(q_.layers[0], layerSize);
    struct Case {
        const char *what;
        std::string body;
        int err;
        std::string notFetched; /* a path the pull must not request */
    } cases[] = {
        {"layer digest with a path", "\"config\":" + config + ",\"layers\":[" + desc("sha256:ab/../cd", 1) + "]",
         QMC_MGR_ERR_MANIFEST_PARSE, "/blobs/sha256:ab"},
        {"layer digest leaving the repository",
         "\"config\":" + config + ",\"layers\":[" + desc("../../../../escape:" + layerHex, layerSize) + "]",
         QMC_MGR_ERR_MANIFEST_PARSE, "escape"},
        {"config digest leaving the repository",
         "\"config\":" + desc("../../../../escape:" + configHex, configSize) + ",\"layers\":[" + layer + "]",
         QMC_MGR_ERR_MANIFEST_PARSE, "/blobs/"},
        {"config digest one character long", "\"config\":" + desc(q_.config + "0", configSize) + ",\"layers\":[" + layer + "]",
         QMC_MGR_ERR_MANIFEST_PARSE, "/blobs/"},
        {"upper-case layer digest", "\"config\":" + config + ",\"layers\":[" + desc("sha256:" + upperLayer, layerSize) + "]",
         QMC_MGR_ERR_MANIFEST_PARSE, "/blobs/sha256:" + upperLayer},
        {"layer digest of another algorithm",
         "\"config\":" + config + ",\"layers\":[" + desc("sha512:" + layerHex + layerHex, layerSize) + "]",
         QMC_MGR_ERR_MANIFEST_PARSE, "sha512"},
        /* The registry answers with an error page, which is stored and fails its check. */
        {"layer the registry does not have", "\"config\":" + config + ",\"layers\":[" + desc("sha256:" + std::string(64, 'e'), 100) + "]",
         QMC_MGR_ERR_INTEGRITY, ""},
        /* Its status is judged before the page's length: a page longer than the blob's size (with
         * its length announced, or cut by the size 0) fails the same way. */
        {"layer the registry does not have, its page longer than its size",
         "\"config\":" + config + ",\"layers\":[" + desc("sha256:" + std::string(64, 'e'), 4) + "]",
         QMC_MGR_ERR_INTEGRITY, ""},
        {"empty config the registry does not have",
         "\"config\":" + desc("sha256:" + std::string(64, 'e'), 0) + ",\"layers\":[" + layer + "]",
         QMC_MGR_ERR_INTEGRITY, "/blobs/" + q_.layers[0]},
        {"config not an object", "\"config\":[],\"layers\":[" + layer + "]", QMC_MGR_ERR_MANIFEST_PARSE,
         "/blobs/"},
        {"layers not an array", "\"config\":" + config + ",\"layers\":{}", QMC_MGR_ERR_MANIFEST_PARSE, ""},
        {"layer without a digest", "\"config\":" + config + ",\"layers\":[{\"size\":1}]", QMC_MGR_ERR_MANIFEST_PARSE,
         ""},
        {"layer without a size", "\"config\":" + config + ",\"layers\":[{\"digest\":\"" + q_.layers[0] + "\"}]",
         QMC_MGR_ERR_MANIFEST_PARSE, "/blobs/" + q_.layers[0]},
    };
    for (const Case &c : cases) {
        std::string manifest = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\"," +
                               c.body + "}";
        std::string before = fake.log();
        auto r = pullDocument(fake, manifest);
        EXPECT_EQ(r.status, ERROR) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what << "\n" << r.output;
        if (!c.notFetched.empty()) {
            EXPECT_EQ(fake.log().substr(before.size()).find(c.notFetched), std::string::npos) << c.what;
        }
        EXPECT_TRUE(store_.entries().empty()) << c.what;
    }
}

/* A key named twice in one object makes two readers see two documents (the manager would keep the
 * last, the runtime the first): such manifests and lists are refused as JSON that does not load. */
TEST_F(FakePull, DuplicateKeysInManifestsAndListsAreRefused)
{
    pulltest::FakeRegistry fake(lay_, {"team/app:good=l"});
    ASSERT_TRUE(fake.ok()) << fake.error();
    std::string index = pullGood(fake);
    std::string manifest = readFile(fake.content() + "/blobs/sha256/" + q_.digest.substr(7));
    manifest.resize(manifest.rfind('}') + 1);
    const std::string list = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",";
    const std::string qEntry = "{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"" +
                               q_.digest + "\",\"size\":1,\"platform\":{\"os\":\"quilmar\",\"architecture\":\"amd64\"}}";
    struct Case {
        const char *what;
        std::string document;
        const char *message;
    } cases[] = {
        {"manifest naming its layers twice", manifest.substr(0, manifest.size() - 1) + ",\"layers\":[]}",
         "json_load_file manifest manifest.json failed\n"},
        {"manifest with a descriptor naming its digest twice",
         "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":{\"mediaType\":"
         "\"x\",\"size\":1,\"digest\":\"" + q_.config + "\",\"digest\":\"" + l_.config + "\"},\"layers\":[]}",
         "json_load_file manifest manifest.json failed\n"},
        {"list naming its manifests twice", list + "\"manifests\":[" + qEntry + "],\"manifests\":[]}",
         "json_load_file manifest list manifest.json failed\n"},
        {"list entry naming its platform twice",
         list + "\"manifests\":[" + qEntry.substr(0, qEntry.size() - 1) +
             ",\"platform\":{\"os\":\"linux\",\"architecture\":\"amd64\"}}]}",
         "json_load_file manifest list manifest.json failed\n"},
    };
    for (const Case &c : cases) {
        auto r = pullDocument(fake, c.document);
        EXPECT_EQ(r.status, ERROR) << c.what;
        EXPECT_EQ(r.err, QMC_MGR_ERR_JSON_LOAD) << c.what << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << "\n" << r.output;
        expectGoodKept(index, c.what);
    }
}

/* Manifests of a kind the pull does not take fail with the manifest error number, never with the
 * number some earlier call left behind (0 here). */
TEST_F(FakePull, ManifestKindsThePullCannotTakeFailAsManifestErrors)
{
    pulltest::FakeRegistry fake(lay_, {"team/app:good=l"});
    ASSERT_TRUE(fake.ok()) << fake.error();
    std::string index = pullGood(fake);
    const std::string v1 = "application/vnd.docker.distribution.manifest.v1+json";
    const std::string v1signed = "application/vnd.docker.distribution.manifest.v1+prettyjws";
    auto listOf = [&](const std::string &mediaType) {
        return "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":["
               "{\"mediaType\":\"" + mediaType + "\",\"digest\":\"" + q_.digest +
               "\",\"size\":1,\"platform\":{\"os\":\"quilmar\",\"architecture\":\"amd64\"}}]}";
    };
    struct Case {
        const char *what;
        std::string document;
        std::string message;
    } cases[] = {
        {"schema 1", "{\"schemaVersion\":1,\"mediaType\":\"" + v1 + "\"}",
         "Not support docker image Manifest Version 2, Schema 1\n"},
        {"signed schema 1", "{\"schemaVersion\":1,\"mediaType\":\"" + v1signed + "\"}",
         "Not support docker image Manifest Version 2, Schema 1\n"},
        {"unknown manifest type", "{\"schemaVersion\":2,\"mediaType\":\"application/x-unknown\"}",
         "unsupported manifest type application/x-unknown\n"},
        {"list entry of schema 1", listOf(v1), "unsupported manifest type " + v1 + "\n"},
        {"list entry of another list type", listOf("application/vnd.oci.image.index.v1+json"),
         "unsupported manifest type application/vnd.oci.image.index.v1+json\n"},
    };
    for (const Case &c : cases) {
        auto r = pullDocument(fake, c.document);
        EXPECT_EQ(r.status, ERROR) << c.what;
        EXPECT_EQ(r.err, QMC_MGR_ERR_MANIFEST_PARSE) << c.what << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << "\n" << r.output;
        expectGoodKept(index, c.what);
    }
}

/* A manifest answer without the headers the pull needs fails with the manifest error number. */
TEST_F(FakePull, ManifestAnswerWithoutItsHeadersFailsAsAManifestError)
{
    qmctest::FakeHttpServer srv(R"([{"path": "/v2/", "body": "{}"},
        {"path": "/v2/team/app/manifests/nodigest", "headers": {"Content-Type": "application/vnd.oci.image.manifest.v1+json"}},
        {"path": "/v2/team/app/manifests/notype", "headers": {"Docker-Content-Digest": "sha256:)" +
                                std::string(64, 'a') + R"("}}])");
    ASSERT_TRUE(srv.ok()) << srv.error();
    const struct {
        const char *tag;
        const char *message;
    } cases[] = {
        {"nodigest", "no docker-content-digest field found in the HTTP response\n"},
        {"notype", "no content-type field found in the HTTP response\n"},
    };
    for (const auto &c : cases) {
        pulltest::Ctx ctx(srv.hostPort() + "/team/app:" + c.tag);
        qmcRegistryCtxSecureSet(ctx.get(), FALSE);
        auto r = pulltest::pull(ctx.get());
        EXPECT_EQ(r.status, ERROR) << c.tag;
        EXPECT_EQ(r.err, QMC_MGR_ERR_MANIFEST_PARSE) << c.tag << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.tag << "\n" << r.output;
        EXPECT_TRUE(store_.entries().empty()) << c.tag;
    }
}

/* The store's entries whose names start with prefix. */
std::vector<std::string> entriesStartingWith(const pulltest::Store &store, const std::string &prefix)
{
    std::vector<std::string> names;
    for (const auto &name : store.entries())
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    return names;
}

/* A pull killed midway leaves its work directory; the next pull of the image removes it, and only
 * it: a work directory a live pull holds, and files, links and directories that merely look alike,
 * stay. */
TEST_F(FakePull, NextPullRemovesWorkDirectoriesOfDeadPullsOnly)
{
    pulltest::FakeRegistry fake(lay_, {"team/app:good=l", "team/app:slow=q"}, {}, {q_.layers[0]});
    ASSERT_TRUE(fake.ok()) << fake.error();
    std::string index = pullGood(fake);

    /* A pull in another process, killed while its layer drips in. */
    std::string slowRef = fake.host() + "/team/app:slow";
    fflush(stdout);
    fflush(stderr);
    okaptest::ChildProcess child;
    ASSERT_TRUE(child.run([&] {
        REGISTRY_CTX ctx = qmcRegistryCtxCreate();
        if (ctx != nullptr && qmcRegistryCtxImageSet(ctx, slowRef.c_str()) == OK) {
            qmcRegistryCtxSecureSet(ctx, FALSE);
            qmcImagePull(ctx, nullptr);
        }
        return 1;
    }));
    bool midway = okaptest::waitFor(
        [&] {
            return fake.log().find("/blobs/" + q_.layers[0]) != std::string::npos &&
                   entriesStartingWith(store_, ".app.pull-").size() == 1;
        },
        30, std::chrono::milliseconds(20));
    ASSERT_NE(child.stop(0, SIGKILL), -1);
    ASSERT_TRUE(midway) << fake.log();
    std::vector<std::string> dead = entriesStartingWith(store_, ".app.pull-");
    ASSERT_EQ(dead.size(), 1u);

    /* Look-alikes, and a work directory of a pull that is still running (its lock held here). */
    pulltest::TempDir elsewhere;
    ASSERT_TRUE(pulltest::writeFile(elsewhere / "keep", "keep"));
    for (const char *dir : {".app.pull-LIVE01", ".app.pull-short", ".other.pull-ABCDEF"})
        fs::create_directory(store_ / dir);
    ASSERT_TRUE(pulltest::writeFile(store_ / ".app.pull-FILE01", "file"));
    fs::create_directory_symlink(elsewhere.path(), store_ / ".app.pull-LINK01");
    int live = open((store_ / ".app.pull-LIVE01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(flock(live, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(pullGood(fake), index);
    close(live);
    std::vector<std::string> expected = {".app.pull-FILE01", ".app.pull-LINK01", ".app.pull-LIVE01",
                                         ".app.pull-short", ".other.pull-ABCDEF", "app"};
    EXPECT_EQ(store_.entries(), expected);
    EXPECT_EQ(readFile(elsewhere / "keep"), "keep");
    std::string out;
    EXPECT_TRUE(pulltest::layoutCheck(store_ / "app", &out)) << out;
}

/* On a file system without atomic exchange the new layout replaces the earlier one by two renames
 * (the earlier one aside, the new one in its place). A pull that died between them left the earlier
 * layout aside: the next pull of the image puts it back before anything else, and removes it where
 * the new layout had already taken its place. */
TEST_F(FakePull, PublishWithoutExchangeUsesARenamePairThatTheNextPullRecovers)
{
    pulltest::FakeRegistry fake(lay_, {"team/app:good=l", "team/app:1=q"});
    ASSERT_TRUE(fake.ok()) << fake.error();
    struct ExchangeRefused {
        ExchangeRefused() { qmcMgrTestExchangeRefuse(true); }
        ~ExchangeRefused() { qmcMgrTestExchangeRefuse(false); }
    } refused;
    std::string index = pullGood(fake); /* no earlier image: one rename */
    std::string out;
    ASSERT_TRUE(pulltest::layoutCheck(store_ / "app", &out)) << out;

    pulltest::Ctx ctx(fake.host() + "/team/app:1");
    qmcRegistryCtxSecureSet(ctx.get(), FALSE);
    auto r = pulltest::pull(ctx.get());
    ASSERT_EQ(r.status, OK) << r.output;
    EXPECT_EQ(qmcMgrTestExchangeRefuse(true), 2); /* both publishes went without the exchange */
    EXPECT_NE(readFile(store_ / "app/index.json"), index);
    EXPECT_TRUE(pulltest::layoutCheck(store_ / "app", &out)) << out;
    EXPECT_EQ(store_.entries(), std::vector<std::string>{"app"});

    /* Died between the renames: only the earlier layout, aside. A failing pull restores it. */
    const std::string aside = ".app.pull-Ab12Cd.old";
    fs::rename(store_ / "app", store_ / aside);
    pulltest::Ctx missing(fake.host() + "/team/app:nosuchtag");
    qmcRegistryCtxSecureSet(missing.get(), FALSE);
    r = pulltest::pull(missing.get());
    EXPECT_EQ(r.status, ERROR);
    EXPECT_NE(r.output.find("Restoring app from " + aside), std::string::npos) << r.output;
    EXPECT_EQ(store_.entries(), std::vector<std::string>{"app"});
    EXPECT_TRUE(pulltest::layoutCheck(store_ / "app", &out)) << out;

    /* Died after the second rename: the layout aside is removed; look-alikes that are no
     * directory stay. */
    fs::create_directory(store_ / aside);
    ASSERT_TRUE(pulltest::writeFile(store_ / (aside + "/x"), "x"));
    ASSERT_TRUE(pulltest::writeFile(store_ / ".app.pull-FILE01.old", "file"));
    EXPECT_EQ(pullGood(fake), index);
    std::vector<std::string> expected = {".app.pull-FILE01.old", "app"};
    EXPECT_EQ(store_.entries(), expected);
}

} // namespace
