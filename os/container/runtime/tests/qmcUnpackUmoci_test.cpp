/* End-to-end unpack of images made by umoci (gzip layers, pax headers, whiteouts, a real image
 * configuration), compared with what `umoci raw unpack` makes of the same image: every entry's type,
 * permission bits, modification time and content must match in raw, flattened and layered modes. */
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "qmcImageBundle.h"
#include "unpack_fixture.h"

using namespace qmctest;

namespace {

/* The helpers' directory, absolute (a compiler cache may make __FILE__ relative to the build). */
std::string sourceDir()
{
    return QMC_TEST_HELPERS;
}

class UmociImages : public StoreFixture {
protected:
    static void SetUpTestSuite()
    {
        if (system("command -v umoci >/dev/null 2>&1 && command -v skopeo >/dev/null 2>&1") != 0) {
            skipReason_ = "umoci or skopeo is not installed";
            return;
        }
        images_ = new TempDir;
        std::string log = images_->path() + "/make_images.log";
        std::string cmd = "bash '" + sourceDir() + "/make_images.sh' '" + images_->path() + "/out' >'" + log + "' 2>&1";
        if (system(cmd.c_str()) != 0)
            failReason_ = "make_images.sh failed:\n" + readFile(log);
    }

    static void TearDownTestSuite()
    {
        delete images_;
        images_ = nullptr;
    }

    void SetUp() override
    {
        StoreFixture::SetUp();
        if (!skipReason_.empty())
            GTEST_SKIP() << skipReason_;
        if (!failReason_.empty())
            FAIL() << failReason_;
    }

    static std::string layout() { return images_->path() + "/out/img"; }
    static std::string umociTree(const std::string &tag) { return images_->path() + "/out/umoci-" + tag; }

    STATUS unpack(const std::string &bundle, const char *tag, unsigned option = 0)
    {
        QMC_BUNDLE_ATTR attr = {"linux", nullptr};
        return qmcUnpack(bundle.c_str(), layout().c_str(), tag, option, &attr);
    }

    cJSON *config(const std::string &bundle) { return cJSON_Parse(readFile(bundle + "/config.json").c_str()); }

    static TempDir *images_;
    static std::string skipReason_;
    static std::string failReason_;
};

TempDir *UmociImages::images_ = nullptr;
std::string UmociImages::skipReason_;
std::string UmociImages::failReason_;

TEST_F(UmociImages, RawUnpackMatchesUmoci)
{
    for (const char *tag : {"single", "multi"}) {
        std::string bundle = tmp_ / (std::string("bundle-") + tag);
        ASSERT_EQ(unpack(bundle, tag), OK) << tag << " " << std::hex << errnoGet();
        Tree want = snapshot(umociTree(tag));
        ASSERT_GT(want.size(), 10u);
        EXPECT_EQ(treeDiff(want, snapshot(bundle + "/rootfs")), "") << tag;
    }
}

TEST_F(UmociImages, DefaultOsDoesNotSelectLinuxImage)
{
    EXPECT_EQ(qmcUnpack((tmp_ / "b").c_str(), layout().c_str(), "multi", 0, nullptr), ERROR);
    EXPECT_EQ(errnoGet(), QMC_ERR_INDEX_INVALID);
}

/* skopeo's Docker schema-2 copy names its manifest with the Docker media type in the index. */
TEST_F(UmociImages, DockerSchema2LayoutIsRefused)
{
    QMC_BUNDLE_ATTR attr = {"linux", nullptr};
    std::string docker = images_->path() + "/out/docker";
    errnoSet(0);
    EXPECT_EQ(qmcUnpack((tmp_ / "b").c_str(), docker.c_str(), "multi", 0, &attr), ERROR);
    EXPECT_EQ(errnoGet(), QMC_ERR_INDEX_INVALID);
    struct stat st;
    EXPECT_NE(stat((tmp_ / "b").c_str(), &st), 0);
}

TEST_F(UmociImages, ConfigJsonFieldByField)
{
    std::string bundle = tmp_ / "bundle";
    ASSERT_EQ(unpack(bundle, "multi"), OK);
    cJSON *cfg = config(bundle);
    ASSERT_NE(cfg, nullptr);
    auto text = [](const cJSON *j) {
        char *s = cJSON_PrintUnformatted(j);
        std::string out = s ? s : "(null)";
        cJSON_free(s);
        return out;
    };
    EXPECT_EQ(text(cJSON_GetObjectItem(cfg, "ociVersion")), "\"1.0.0\"");
    const cJSON *process = cJSON_GetObjectItem(cfg, "process");
    EXPECT_EQ(text(cJSON_GetObjectItem(process, "env")), R"(["PATH=/usr/bin","MODE=test"])");
    EXPECT_EQ(text(cJSON_GetObjectItem(process, "cwd")), R"("/opt/app")");
    EXPECT_EQ(text(cJSON_GetObjectItem(process, "args")), R"(["/usr/bin/tool","--verbose"])");
    EXPECT_EQ(text(cJSON_GetObjectItem(process, "usr")), R"({"uid":1000,"gid":100})");
    EXPECT_EQ(text(cJSON_GetObjectItem(cfg, "root")), R"({"path":"rootfs","readonly":false})");
    EXPECT_EQ(text(cJSON_GetObjectItem(cfg, "hostname")), R"("Quilmar")");
    EXPECT_EQ(text(cJSON_GetObjectItem(cfg, "mounts")),
              R"([{"destination":"","source":"/data","type":"unknown","options":[]}])");
    const cJSON *ann = cJSON_GetObjectItem(cfg, "annotations");
    std::string ports;
    const cJSON *item;
    cJSON_ArrayForEach(item, ann) {
        if (strcmp(item->string, "org.opencontainers.image.exposedPorts") == 0)
            ports += std::string(cJSON_GetStringValue(item)) + ";";
    }
    EXPECT_TRUE(ports == "443/tcp;80/tcp;" || ports == "80/tcp;443/tcp;") << ports;
    EXPECT_EQ(text(cJSON_GetObjectItem(ann, "maintainer")), R"("someone")");
    EXPECT_EQ(text(cJSON_GetObjectItem(ann, "org.opencontainers.image.author")), R"("A. Author")");
    EXPECT_EQ(text(cJSON_GetObjectItem(ann, "org.opencontainers.image.stopSignal")), R"("SIGTERM")");
    EXPECT_NE(cJSON_GetObjectItem(ann, "org.opencontainers.image.created"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(ann, "com.koraltine.quilmar.rtp"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(ann, "com.koraltine.quilmar.rtp.rtpStackSize"), nullptr);
    EXPECT_EQ(text(cJSON_GetObjectItem(cfg, "quilmar")), R"({"resources":{},"rtp":{"rtpStackSize":"16384"}})");
    cJSON_Delete(cfg);
}

/* An image with a working directory gives a configuration the OCI runtime-spec schema accepts (the
 * "quilmar" section and "usr" are extra members the schema allows). Without one, "cwd" is left out
 * and the schema's required "process.cwd" is missing, so only this image is checked. */
TEST_F(UmociImages, ConfigJsonValidatesAgainstRuntimeSpecSchema)
{
    std::string bundle = tmp_ / "bundle";
    ASSERT_EQ(unpack(bundle, "multi"), OK);
    std::string cmd = "/usr/bin/python3 '" + sourceDir() + "/validate_runtime_config.py' '" + bundle + "/config.json'";
    int status = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "runtime-spec schema or python3-jsonschema not installed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(UmociImages, FlattenedUnpackMatchesUmoci)
{
    if (!enableOverlay())
        GTEST_SKIP() << "no overlay mounts";
    std::string bundle = tmp_ / "bundle";
    ASSERT_EQ(unpack(bundle, "multi", QMC_UNPACK_FLATTENED), OK) << std::hex << errnoGet();
    std::string root = bundleRootPath(bundle);
    EXPECT_EQ(treeDiff(snapshot(umociTree("multi")), snapshot(root)), "");
    EXPECT_TRUE(snapshot(bundle + "/rootfs").empty());
}

TEST_F(UmociImages, LayeredUnpackMatchesUmoci)
{
    if (!enableOverlay())
        GTEST_SKIP() << "no overlay mounts";
    std::string bundle = tmp_ / "bundle";
    STATUS rc = unpack(bundle, "multi");
    std::string root = unpackedRoot(bundle);
    ASSERT_EQ(rc, OK) << std::hex << errnoGet();
    ASSERT_EQ(bundleRootPath(bundle).rfind(QMC_OVERLAY_DEV_PREFIX, 0), 0u) << root;
    EXPECT_EQ(treeDiff(snapshot(umociTree("multi")), snapshot(root)), "");

    /* The one-layer image's root is its store layer directory, shared with the multi-layer image. */
    std::string single = tmp_ / "bundle-single";
    ASSERT_EQ(unpack(single, "single"), OK);
    EXPECT_EQ(treeDiff(snapshot(umociTree("single")), snapshot(bundleRootPath(single))), "");
}

/* Upper layers without entries for the directories they write into (Python's tarfile, GNU tar and
 * `umoci insert`), in every mode. Directories no layer describes are made at unpack time, so their
 * times are not compared; umoci also gives that time to an existing directory in which it makes a
 * new one (usr/share), which keeps its own time here, as no layer describes it. */
TEST_F(UmociImages, UpperLayersWithoutDirectoryEntriesMatchUmociInEveryMode)
{
    Tree want = snapshot(umociTree("nodirs"));
    for (auto &[path, node] : want) {
        if (node.type == 'd' && node.mtime > 1700000000)
            node.mtime = kAnyTime;
    }
    ASSERT_TRUE(want.count("/usr/share/inserted/deep/file") && want.count("/new/nested/file") &&
                !want.count("/etc/hostname") && !want.count("/gone"));
    want["/usr/share"].mtime = 1600000023;

    struct Mode {
        const char *name;
        unsigned option;
        bool overlay;
    } modes[] = {{"raw", 0, false}, {"flattened", QMC_UNPACK_FLATTENED, true}, {"layered", 0, true}};
    for (const Mode &m : modes) {
        if (m.overlay && !overlayEnabled_ && !enableOverlay())
            GTEST_SKIP() << "no overlay mounts: flattened and layered not checked";
        std::string bundle = tmp_ / (std::string("bundle-") + m.name);
        STATUS rc = unpack(bundle, "nodirs", m.option);
        std::string root = unpackedRoot(bundle);
        ASSERT_EQ(rc, OK) << m.name << " " << std::hex << errnoGet();
        EXPECT_EQ(treeDiff(want, snapshot(root)), "") << m.name;
    }
}

} // namespace
