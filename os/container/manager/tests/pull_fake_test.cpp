/* Pulls from a small fake registry, for what the real registry will not serve: a Docker schema-2
 * manifest by tag, blobs and manifests streamed without end, and hand-made manifests and manifest
 * lists with broken entries. */
#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>
#include <vector>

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
 * image "l". */
class FakePull : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(lay_.ok()) << lay_.error();
        ASSERT_TRUE(lay_.image("q", "quilmar", "amd64") && lay_.image("l", "linux", "arm64") &&
                    lay_.docker("q", "qd"))
            << lay_.error();
        q_ = manifestOf(lay_, "q");
        qd_ = manifestOf(lay_, "qd");
        l_ = manifestOf(lay_, "l");
        ASSERT_EQ(q_.layers.size(), 1u);
    }
    pulltest::Layout lay_;
    ManifestInfo q_, qd_, l_;
    pulltest::Store store_;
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
 * past the descriptor's size (or the manifest cap), the pull fails, and the image pulled before
 * stays as it was. */
TEST_F(FakePull, EndlessDownloadsStopAndKeepThePreviousImage)
{
    struct Case {
        const char *what;
        std::string endless;
    } cases[] = {
        {"layer", q_.layers[0]},
        {"config", q_.config},
        {"manifest", q_.digest},
    };
    for (const Case &c : cases) {
        pulltest::FakeRegistry fake(lay_, {"team/app:good=l", "team/app:bad=q"}, {c.endless});
        ASSERT_TRUE(fake.ok()) << fake.error();
        /* The good image is the linux one: only its index entry matters here, not its platform. */
        pulltest::Ctx good(fake.host() + "/team/app:good");
        qmcRegistryCtxSecureSet(good.get(), FALSE);
        auto g = pulltest::pull(good.get());
        ASSERT_EQ(g.status, OK) << c.what << "\n" << g.output;
        std::string index = readFile(store_ / "app/index.json");

        pulltest::Ctx bad(fake.host() + "/team/app:bad");
        qmcRegistryCtxSecureSet(bad.get(), FALSE);
        auto r = pulltest::pull(bad.get());
        EXPECT_EQ(r.status, ERROR) << c.what;
        EXPECT_EQ(r.err, QMC_MGR_ERR_CURL) << c.what << "\n" << r.output;
        EXPECT_EQ(readFile(store_ / "app/index.json"), index) << c.what;
        std::string out;
        EXPECT_TRUE(pulltest::layoutCheck(store_ / "app", &out)) << c.what << ": " << out;
        EXPECT_EQ(store_.entries(), std::vector<std::string>{"app"}) << c.what;
    }
}

/* Hand-made manifest lists: the walk stops at the first malformed entry; the selected entry needs a
 * digest and a media type. */
TEST_F(FakePull, ManifestListEntriesAreCheckedInOrder)
{
    pulltest::FakeRegistry fake(lay_, {});
    ASSERT_TRUE(fake.ok()) << fake.error();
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
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string list = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\","
                           "\"manifests\":[" + c.entries + "]}";
        std::string tag = "team/app:list" + std::to_string(++n);
        fake.tag(tag, fake.putBlob(list));
        pulltest::Ctx ctx(fake.host() + "/" + tag);
        qmcRegistryCtxSecureSet(ctx.get(), FALSE);
        auto r = pulltest::pull(ctx.get());
        EXPECT_EQ(r.status, ERROR) << c.entries;
        EXPECT_EQ(r.err, c.err) << c.entries << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_TRUE(store_.entries().empty()) << c.entries;
    }
}

/* Hand-made manifests: digests that cannot name a blob file are refused before anything is fetched
 * for them, and a digest is only a match when it is exactly the file's SHA-256. */
TEST_F(FakePull, ManifestDescriptorsAreCheckedBeforeAndAfterDownload)
{
    pulltest::FakeRegistry fake(lay_, {});
    ASSERT_TRUE(fake.ok()) << fake.error();
    std::string blobs = fake.content() + "/blobs/sha256/";
    std::string configHex = q_.config.substr(7), layerHex = q_.layers[0].substr(7);
    std::string upperLayer = layerHex;
    for (char &ch : upperLayer)
        ch = static_cast<char>(toupper(ch));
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
        {"config digest one character long", "\"config\":" + desc(q_.config + "0", configSize) + ",\"layers\":[" + layer + "]",
         QMC_MGR_ERR_INTEGRITY, "/blobs/" + q_.layers[0]},
        {"upper-case layer digest", "\"config\":" + config + ",\"layers\":[" + desc("sha256:" + upperLayer, layerSize) + "]",
         QMC_MGR_ERR_INTEGRITY, ""},
        /* The registry answers with an error page, which is stored and fails its check. */
        {"layer the registry does not have", "\"config\":" + config + ",\"layers\":[" + desc("sha256:" + std::string(64, 'e'), 100) + "]",
         QMC_MGR_ERR_INTEGRITY, ""},
        {"config not an object", "\"config\":[],\"layers\":[" + layer + "]", QMC_MGR_ERR_MANIFEST_PARSE,
         "/blobs/"},
        {"layers not an array", "\"config\":" + config + ",\"layers\":{}", QMC_MGR_ERR_MANIFEST_PARSE, ""},
        {"layer without a digest", "\"config\":" + config + ",\"layers\":[{\"size\":1}]", QMC_MGR_ERR_MANIFEST_PARSE,
         ""},
        {"layer without a size", "\"config\":" + config + ",\"layers\":[{\"digest\":\"" + q_.layers[0] + "\"}]",
         QMC_MGR_ERR_MANIFEST_PARSE, "/blobs/" + q_.layers[0]},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string manifest = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\"," +
                               c.body + "}";
        std::string tag = "team/app:m" + std::to_string(++n);
        fake.tag(tag, fake.putBlob(manifest));
        pulltest::Ctx ctx(fake.host() + "/" + tag);
        qmcRegistryCtxSecureSet(ctx.get(), FALSE);
        std::string before = fake.log();
        auto r = pulltest::pull(ctx.get());
        EXPECT_EQ(r.status, ERROR) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what << "\n" << r.output;
        if (!c.notFetched.empty()) {
            EXPECT_EQ(fake.log().substr(before.size()).find(c.notFetched), std::string::npos) << c.what;
        }
        EXPECT_TRUE(store_.entries().empty()) << c.what;
    }
}

} // namespace
