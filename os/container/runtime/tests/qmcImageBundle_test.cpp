/* Tests of the bundle generator on hand-made layouts: the generated "config.json", the three ways of
 * building the root file system, whiteouts, diff-id checks and the bundle's refusals. */
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qmcImageBundle.h"
#include "unpack_fixture.h"

using namespace qmctest;

namespace {

constexpr long long T = 1600000000;

std::string printed(const cJSON *j)
{
    char *s = cJSON_PrintUnformatted(j);
    std::string out = s ? s : "";
    cJSON_free(s);
    return out;
}

std::string configText(const std::string &bundle)
{
    cJSON *j = cJSON_Parse(readFile(bundle + "/config.json").c_str());
    std::string s = printed(j);
    cJSON_Delete(j);
    return s;
}

/* The names directly in a directory, sorted. */
std::vector<std::string> topNames(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &[path, node] : snapshot(dir, false)) {
        if (path.find('/') == std::string::npos)
            names.push_back(path);
    }
    return names;
}

int unpackError(const std::string &bundle, const std::string &layout, const char *tag = nullptr,
                unsigned option = 0, const char *os = nullptr)
{
    QMC_BUNDLE_ATTR attr = {os, nullptr};
    errnoSet(0);
    if (qmcUnpack(bundle.c_str(), layout.c_str(), tag, option, &attr) == OK)
        return OK;
    return errnoGet();
}

using BundleTest = StoreFixture;

TEST_F(BundleTest, ConfigJsonCarriesEveryImageField)
{
    LayoutBuilder b(tmp_ / "img");
    b.addImage({.layers = {simpleLayer()},
                .configMembers = R"({"User":"1000:100","ExposedPorts":{"80/tcp":{},"443/tcp":{}},)"
                                 R"("Env":["PATH=/bin","A=1"],"Entrypoint":["/bin/app"],"Cmd":["-v","x"],)"
                                 R"("Volumes":{"/data":{},"/host:/ctr:ro,,nosuid:bind":{}},"WorkingDir":"/w",)"
                                 R"("Labels":{"com.koraltine.quilmar.rtp.rtpStackSize":"16384",)"
                                 R"("com.koraltine.quilmar.rtp":"bare","maintainer":"me","n":{"k":1}},)"
                                 R"("StopSignal":"SIGTERM"})",
                .extraTop = R"("author":"A. Author","created":"2020-01-01T00:00:00Z")"});
    ASSERT_EQ(unpackError(tmp_ / "bundle", b.dir()), OK);

    EXPECT_EQ(configText(tmp_ / "bundle"),
              R"({"ociVersion":"1.0.0",)"
              R"("process":{"env":["PATH=/bin","A=1"],"cwd":"/w","args":["/bin/app","-v","x"],"usr":{"uid":1000,"gid":100}},)"
              R"("root":{"path":"rootfs","readonly":false},"hostname":"Quilmar",)"
              R"("mounts":[{"destination":"","source":"/data","type":"unknown","options":[]},)"
              R"({"destination":"/ctr","source":"/host","type":"bind","options":["ro","nosuid"]}],)"
              R"("annotations":{"org.opencontainers.image.exposedPorts":"80/tcp","org.opencontainers.image.exposedPorts":"443/tcp",)"
              R"("maintainer":"me","n":{"k":1},"org.opencontainers.image.author":"A. Author",)"
              R"("org.opencontainers.image.created":"2020-01-01T00:00:00Z","org.opencontainers.image.stopSignal":"SIGTERM"},)"
              R"("quilmar":{"resources":{},"rtp":{"rtpStackSize":"16384"}}})");
    struct stat st;
    ASSERT_EQ(stat((tmp_ / "bundle/config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "a configuration others could write to would let them choose what runs";
    ASSERT_EQ(stat((tmp_ / "bundle/rootfs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "a root others could write to would let them replace its programs";
    EXPECT_EQ(readFile(tmp_ / "bundle/rootfs/etc/hello"), "hi\n");
}

/* Without a working directory (or with an empty one, as image builders often write it) the process
 * starts at the root, so the bundle can be created as a container. */
TEST_F(BundleTest, EmptyConfigObjectGivesMinimalProcess)
{
    LayoutBuilder b(tmp_ / "img");
    b.addImage({.layers = {simpleLayer()}});
    b.addImage({.layers = {simpleLayer()}, .tag = "empty-cwd", .configMembers = R"({"WorkingDir":""})"});
    ASSERT_EQ(unpackError(tmp_ / "bundle", b.dir()), OK);
    ASSERT_EQ(unpackError(tmp_ / "bundle2", b.dir(), "empty-cwd"), OK);
    EXPECT_EQ(configText(tmp_ / "bundle2"), configText(tmp_ / "bundle"));
    EXPECT_EQ(configText(tmp_ / "bundle"),
              R"({"ociVersion":"1.0.0","process":{"env":[],"cwd":"/","args":[],"usr":{}},)"
              R"("root":{"path":"rootfs","readonly":false},"hostname":"Quilmar","mounts":[],)"
              R"("annotations":{},"quilmar":{"resources":{},"rtp":{}}})");
}

TEST_F(BundleTest, ImageWithoutConfigObjectIsRefusedAndItsBundleRemoved)
{
    LayoutBuilder b(tmp_ / "img");
    b.addImage({.layers = {simpleLayer()}, .configMembers = ""});
    EXPECT_EQ(unpackError(tmp_ / "bundle", b.dir()), QMC_ERR_BUNDLE_CONFIG_INVALID);
    EXPECT_FALSE(exists(tmp_ / "bundle"));
}

/* cJSON's allocations while armed: the one numbered refuseAt (from 0) is refused, every block handed
 * out is tracked until it is freed. Installed through cJSON_InitHooks, so the parser's and the
 * generator's allocations both pass here. */
struct JsonAllocWatch {
    std::mutex lock;
    std::unordered_set<void *> live;
    long seen = 0;
    long refuseAt = -1;
    bool refused = false;

    static JsonAllocWatch &get()
    {
        static JsonAllocWatch w;
        return w;
    }
    static void *allocate(size_t n)
    {
        JsonAllocWatch &w = get();
        std::lock_guard<std::mutex> g(w.lock);
        if (w.seen++ == w.refuseAt) {
            w.refused = true;
            return nullptr;
        }
        void *p = malloc(n);
        if (p)
            w.live.insert(p);
        return p;
    }
    static void release(void *p)
    {
        JsonAllocWatch &w = get();
        {
            std::lock_guard<std::mutex> g(w.lock);
            w.live.erase(p);
        }
        free(p);
    }
    void arm(long at)
    {
        std::lock_guard<std::mutex> g(lock);
        seen = 0;
        refuseAt = at;
        refused = false;
    }
    void disarm()
    {
        std::lock_guard<std::mutex> g(lock);
        refuseAt = -1;
    }
};

/* With each of cJSON's allocations of an unpack refused in turn, the unpack fails and leaves no
 * bundle, and no JSON block outlives the call: an item made but refused by its parent is freed. */
TEST_F(BundleTest, EveryRefusedJsonAllocationFailsTheUnpackAndLeaksNothing)
{
    LayoutBuilder b(tmp_ / "img");
    b.addImage({.layers = {simpleLayer()},
                .configMembers = R"({"User":"1000:100","ExposedPorts":{"80/tcp":{}},"Env":["A=1"],)"
                                 R"("Entrypoint":["/bin/app"],"Cmd":["-v"],"Volumes":{"/h:/c:ro:bind":{}},)"
                                 R"("Labels":{"com.koraltine.quilmar.rtp.rtpPriority":"5","m":"me"}})"});
    cJSON_Hooks hooks = {JsonAllocWatch::allocate, JsonAllocWatch::release};
    cJSON_InitHooks(&hooks);
    JsonAllocWatch &watch = JsonAllocWatch::get();
    long refusals = 0;
    for (long at = 0;; at++) {
        std::string bundle = tmp_ / ("bundle" + std::to_string(at));
        watch.arm(at);
        int err = unpackError(bundle, b.dir());
        watch.disarm();
        std::lock_guard<std::mutex> g(watch.lock);
        EXPECT_TRUE(watch.live.empty()) << watch.live.size() << " JSON blocks left after refusal " << at;
        watch.live.clear();
        if (!watch.refused) {
            EXPECT_EQ(err, OK);
            break;
        }
        refusals++;
        EXPECT_NE(err, OK) << "refusal " << at;
        EXPECT_FALSE(exists(bundle)) << "refusal " << at;
    }
    cJSON_InitHooks(nullptr);
    EXPECT_GT(refusals, 40);
}

TEST(BundleUser, UidAndGidFromUserText)
{
    struct Case {
        const char *user;
        const char *usr;
    } cases[] = {
        {"1000:100", R"({"uid":1000,"gid":100})"},
        {"1000", R"({"uid":1000,"gid":0})"},
        {"0x10:010", R"({"uid":16,"gid":8})"},
        {"root", R"({"uid":0,"gid":0})"},
        {"", R"({"uid":0,"gid":0})"},
        {":5", R"({"uid":0,"gid":0})"},
        {"12ab:7x", R"({"uid":12,"gid":7})"},
        {"99999999999:1", R"({"uid":4294967295,"gid":1})"},
    };
    for (const Case &c : cases) {
        cJSON *user = cJSON_CreateString(c.user);
        cJSON *usr = qmcImageGetUsrInfo(user);
        EXPECT_EQ(printed(usr), c.usr) << c.user;
        cJSON_Delete(usr);
        cJSON_Delete(user);
    }
    cJSON *number = cJSON_CreateNumber(5);
    cJSON *usr = qmcImageGetUsrInfo(number);
    EXPECT_EQ(printed(usr), "{}");
    cJSON_Delete(usr);
    cJSON_Delete(number);
}

TEST(BundleMounts, VolumeKeyFields)
{
    struct Case {
        const char *key;
        const char *mount;
    } cases[] = {
        {"/data", R"({"destination":"","source":"/data","type":"unknown","options":[]})"},
        {"/h:/c", R"({"destination":"/c","source":"/h","type":"unknown","options":[]})"},
        {"/h:/c:ro", R"({"destination":"/c","source":"/h","type":"unknown","options":["ro"]})"},
        {"/host:/ctr:ro,,nosuid:bind", R"({"destination":"/ctr","source":"/host","type":"bind","options":["ro","nosuid"]})"},
        {"/h::ro:t:x", R"({"destination":"","source":"/h","type":"t:x","options":["ro"]})"},
        {":", R"({"destination":"","source":"","type":"unknown","options":[]})"},
    };
    for (const Case &c : cases) {
        cJSON *m = qmcImageGetMountInfo(c.key);
        EXPECT_EQ(printed(m), c.mount) << c.key;
        cJSON_Delete(m);
    }
}

TEST_F(BundleTest, Refusals)
{
    LayoutBuilder b(tmp_ / "img");
    b.addImage({.layers = {simpleLayer()}});

    EXPECT_EQ(qmcUnpack(nullptr, b.dir().c_str(), nullptr, 0, nullptr), ERROR);
    EXPECT_EQ(errnoGet(), EINVAL);
    EXPECT_EQ(qmcUnpack((tmp_ / "b").c_str(), nullptr, nullptr, 0, nullptr), ERROR);
    EXPECT_EQ(errnoGet(), EINVAL);
    /* Flattened needs the overlay file system, which this target does not have. */
    EXPECT_EQ(unpackError(tmp_ / "b", b.dir(), nullptr, QMC_UNPACK_FLATTENED), EINVAL);
    EXPECT_FALSE(exists(tmp_ / "b"));
    EXPECT_EQ(unpackError(tmp_ / "b", b.dir(), "nosuchtag"), QMC_ERR_INDEX_INVALID);
    EXPECT_FALSE(exists(tmp_ / "b"));
    EXPECT_EQ(unpackError(tmp_ / "b", tmp_ / "nolayout"), QMC_ERR_OCI_LAYOUT_NOT_FOUND);
    /* A bundle path that fits, while bundle + "/rootfs" does not. */
    std::string longBundle = tmp_.path();
    while (longBundle.size() < 800) {
        longBundle += "/" + std::string(200, 'p');
        mkdir(longBundle.c_str(), 0755);
    }
    longBundle += "/" + std::string(1020 - longBundle.size() - 1, 'x');
    EXPECT_EQ(unpackError(longBundle, b.dir()), QMC_ERR_BUNDLE_PATH_TOO_LONG);
    EXPECT_FALSE(exists(longBundle));
}

TEST_F(BundleTest, ExistingRootfsFailsAndKeepsTheBundle)
{
    LayoutBuilder b(tmp_ / "img");
    b.addImage({.layers = {simpleLayer()}});
    mkdir((tmp_ / "bundle").c_str(), 0755);
    mkdir((tmp_ / "bundle/rootfs").c_str(), 0755);
    writeFile(tmp_ / "bundle/rootfs/keep", "k");
    EXPECT_EQ(unpackError(tmp_ / "bundle", b.dir()), QMC_ERR_BUNDLE_ROOTFS_EXISTS);
    EXPECT_EQ(readFile(tmp_ / "bundle/rootfs/keep"), "k");
}

/* A failed unpack keeps what the bundle directory held and takes away the "rootfs" it made there. */
TEST_F(BundleTest, ExistingConfigJsonFailsAndKeepsWhatThePreviousBundleHeld)
{
    LayoutBuilder b(tmp_ / "img");
    b.addImage({.layers = {simpleLayer()}});
    mkdir((tmp_ / "bundle").c_str(), 0755);
    writeFile(tmp_ / "bundle/config.json", "{}");
    EXPECT_EQ(unpackError(tmp_ / "bundle", b.dir()), QMC_ERR_BUNDLE_CONFIG_EXISTS);
    EXPECT_EQ(readFile(tmp_ / "bundle/config.json"), "{}");
    EXPECT_FALSE(exists(tmp_ / "bundle/rootfs"));
}

/* The whiteout image's three layers as archives. */
std::vector<std::string> whiteoutLayers()
{
    std::vector<std::string> tars;
    for (const std::vector<TarEntry> &layer : whiteoutLayerEntries(T))
        tars.push_back(makeTar(layer));
    return tars;
}

Tree expectedWhiteoutTree()
{
    return {
        {"/a", {'d', 0750, T + 20, ""}},   {"/a/keep", {'f', 0600, T + 22, "k2"}},
        {"/d", {'d', 0711, T + 23, ""}},   {"/d/new", {'f', 0644, T + 25, "n"}},
        {"/x2", {'f', 0644, T + 27, "replaced"}}, {"/f", {'d', 0755, T + 31, ""}},
        {"/f/now-a-dir", {'f', 0644, T + 32, "y"}},
    };
}

TEST_F(BundleTest, RawUnpackAppliesWhiteoutsOfUpperLayers)
{
    LayoutBuilder b(tmp_ / "img");
    b.addImage({.layers = whiteoutLayers()});
    ASSERT_EQ(unpackError(tmp_ / "bundle", b.dir()), OK);
    EXPECT_EQ(treeDiff(expectedWhiteoutTree(), snapshot(tmp_ / "bundle/rootfs")), "");
    /* Nothing of the work directories stays beside the root file system. */
    EXPECT_EQ(snapshot(tmp_ / "bundle").size(), expectedWhiteoutTree().size() + 2);
}

TEST_F(BundleTest, LayerNotMatchingItsDiffIdIsRefusedAndLeavesNothing)
{
    LayoutBuilder b(tmp_ / "img");
    ImageBlobs img = b.addImage({.layers = {simpleLayer()}});
    /* Same size and a valid digest in the manifest, but the configuration promises other content. */
    std::string config = readFile(img.config.path);
    std::string other = hashHex(simpleLayer("other"));
    config.replace(config.find(img.diffIds[0]), 64, other);
    b.repointImage(img, 0, config);

    EXPECT_EQ(unpackError(tmp_ / "bundle", b.dir()), QMC_ERR_MANIFEST_INVALID);
    EXPECT_FALSE(exists(tmp_ / "bundle"));
}

/* The uncompressed layer is compared with its diff id digit by digit: either case of hex digits
 * matches, anything that is not the layer's hash does not. */
TEST_F(BundleTest, LayerIsComparedWithItsDiffIdAsHexNumbers)
{
    struct Case {
        const char *name;
        std::function<std::string(const std::string &)> diffId;
        int error;
    } cases[] = {
        {"upper-case hex", [](const std::string &hex) {
             std::string up = hex;
             for (char &c : up)
                 c = static_cast<char>(toupper(c));
             return up;
         }, OK},
        {"not hex", [](const std::string &) { return std::string(64, 'z'); }, QMC_ERR_MANIFEST_INVALID},
        {"one digit off", [](const std::string &hex) {
             std::string off = hex;
             off[63] = off[63] == '0' ? '1' : '0';
             return off;
         }, QMC_ERR_MANIFEST_INVALID},
    };
    for (const Case &c : cases) {
        TempDir t;
        LayoutBuilder b(t / "img");
        ImageBlobs img = b.addImage({.layers = {simpleLayer()}});
        std::string config = readFile(img.config.path);
        config.replace(config.find(img.diffIds[0]), 64, c.diffId(img.diffIds[0]));
        b.repointImage(img, 0, config);
        EXPECT_EQ(unpackError(t / "bundle", b.dir()), c.error) << c.name;
        EXPECT_EQ(exists(t / "bundle/rootfs/etc/hello"), c.error == OK) << c.name;
    }
}

/* An image listing more layers than diff ids cannot be checked, so its unpack fails before anything
 * is extracted; another image of the same layout is not affected. */
TEST_F(BundleTest, LayerCountOtherThanDiffIdCountFailsOnlyThatImage)
{
    LayoutBuilder b(tmp_ / "img");
    b.addImage({.layers = {simpleLayer("good")}});
    ImageBlobs bad = b.addImage({.layers = {simpleLayer("bad")}, .tag = "bad"});
    b.repointImage(bad, 1, readFile(bad.config.path), [&](std::string &manifest) {
        std::string entry = manifest.substr(manifest.find("\"layers\":[{") + 10);
        entry = entry.substr(0, entry.find('}') + 1);
        manifest.replace(manifest.find(entry), entry.size(), entry + "," + entry);
    });

    EXPECT_EQ(unpackError(tmp_ / "bundle", b.dir()), OK);
    EXPECT_EQ(readFile(tmp_ / "bundle/rootfs/etc/good"), "hi\n");
    EXPECT_EQ(unpackError(tmp_ / "bundle2", b.dir(), "bad"), QMC_ERR_MANIFEST_INVALID);
    EXPECT_FALSE(exists(tmp_ / "bundle2"));
}

/* Gzip-compressed layers: the layout's digest covers the compressed bytes and the diff id the
 * uncompressed stream, so damage inside the gzip stream must be caught by the extraction itself. */
std::string gzipped(const std::string &bytes, const TempDir &tmp, const std::string &name)
{
    writeFile(tmp / name, bytes);
    EXPECT_EQ(system(("gzip -n -f '" + (tmp / name) + "'").c_str()), 0);
    return readFile(tmp / (name + ".gz"));
}

TEST_F(BundleTest, GzipLayersMultiMemberAcceptedDamagedRefused)
{
    std::string tar = whiteoutLayers()[0];
    std::string half = tar.substr(0, 1024), rest = tar.substr(1024);
    struct Case {
        const char *name;
        std::string blob;
        bool ok;
    } cases[] = {
        {"single member", gzipped(tar, tmp_, "a"), true},
        {"two members", gzipped(half, tmp_, "b") + gzipped(rest, tmp_, "c"), true},
        {"crc flipped", gzipped(tar, tmp_, "d"), false},
        {"second member cut", gzipped(half, tmp_, "e") + gzipped(rest, tmp_, "f").substr(0, 40), false},
    };
    std::string &crc = cases[2].blob;
    crc[crc.size() - 8] ^= 0x01;

    for (const Case &c : cases) {
        TempDir t;
        LayoutBuilder b(t / "img");
        ImageBlobs img = b.addImage({.layers = {tar}, .layerMediaType = "application/vnd.oci.image.layer.v1.tar+gzip"});
        /* Swap in the compressed blob under its own digest; the diff id stays that of the tar. */
        Blob gz = b.writeBlob(c.blob);
        std::string manifest = readFile(img.manifest.path);
        std::string oldRef = "\"digest\":\"" + img.layers[0].digest + "\",\"size\":" + std::to_string(img.layers[0].size);
        manifest.replace(manifest.find(oldRef), oldRef.size(),
                         "\"digest\":\"" + gz.digest + "\",\"size\":" + std::to_string(gz.size));
        unlink(img.layers[0].path.c_str());
        b.repointManifest(0, img, manifest);

        int err = unpackError(t / "bundle", b.dir());
        if (c.ok) {
            EXPECT_EQ(err, OK) << c.name;
            EXPECT_EQ(readFile(t / "bundle/rootfs/a/keep"), "k1") << c.name;
        } else {
            EXPECT_NE(err, OK) << c.name;
            EXPECT_FALSE(exists(t / "bundle")) << c.name;
        }
    }
}

TEST_F(BundleTest, LabelKeyEqualToPrefixIsSkipped)
{
    LayoutBuilder b(tmp_ / "img");
    b.addImage({.layers = {simpleLayer()},
                .configMembers = R"({"Labels":{"com.koraltine.quilmar.rtp":"x","com.koraltine.quilmar.rtp.a":"1"}})"});
    ASSERT_EQ(unpackError(tmp_ / "bundle", b.dir()), OK);
    cJSON *j = cJSON_Parse(readFile(tmp_ / "bundle/config.json").c_str());
    EXPECT_EQ(printed(cJSON_GetObjectItem(j, "quilmar")), R"({"resources":{},"rtp":{"a":"1"}})");
    EXPECT_EQ(printed(cJSON_GetObjectItem(j, "annotations")), "{}");
    cJSON_Delete(j);
}

TEST_F(BundleTest, RootfsTypeFollowsOptionBitAndOverlayPresence)
{
    struct Case {
        unsigned option;
        int withoutOverlay, withOverlay;
    } cases[] = {
        {0, RAW_ROOTFS, LAYERED_ROOTFS},
        {QMC_UNPACK_FLATTENED, -1, FLATTENDED_ROOTFS},
        {0x2, RAW_ROOTFS, LAYERED_ROOTFS},
        {0xffffffffu, -1, FLATTENDED_ROOTFS},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qmcImageRootfsTypeVerify(c.option), c.withoutOverlay) << c.option;
    mkdir((tmp_ / "overlay").c_str(), 0755);
    ScopedEnv env("QUILMAR_OVERLAY_ROOT", (tmp_ / "overlay").c_str());
    for (const Case &c : cases)
        EXPECT_EQ(qmcImageRootfsTypeVerify(c.option), c.withOverlay) << c.option;
}

/* --- with an overlay file system ------------------------------------------------------------------ */

TEST_F(BundleTest, LayeredSingleLayerRootIsTheStoreLayerDirectory)
{
    if (!enableOverlay())
        GTEST_SKIP() << "no overlay mounts";
    LayoutBuilder b(tmp_ / "img");
    ImageBlobs img = b.addImage({.layers = {simpleLayer()}});
    ASSERT_EQ(unpackError(tmp_ / "bundle", b.dir()), OK);
    std::string layerDir = storePath("layers/" + img.layers[0].digest.substr(7));
    cJSON *j = cJSON_Parse(readFile(tmp_ / "bundle/config.json").c_str());
    EXPECT_EQ(printed(cJSON_GetObjectItem(j, "root")), "{\"path\":\"" + layerDir + "\",\"readonly\":false}");
    cJSON_Delete(j);
    EXPECT_EQ(readFile(layerDir + "/etc/hello"), "hi\n");
    EXPECT_TRUE(snapshot(tmp_ / "bundle/rootfs").empty());
    struct stat st;
    ASSERT_EQ(stat(layerDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    /* A second unpack reuses the layer directory as it is, without extracting again. */
    writeFile(layerDir + "/marker", "m");
    unlink((layerDir + "/etc/hello").c_str());
    ASSERT_EQ(unpackError(tmp_ / "bundle2", b.dir()), OK);
    EXPECT_TRUE(exists(layerDir + "/marker"));
    EXPECT_FALSE(exists(layerDir + "/etc/hello"));
    /* The store holds the layer directory, its companion with the mark of the diff id it was
     * verified against, and its lock file: no work directory stays behind. */
    std::string digest = img.layers[0].digest.substr(7);
    EXPECT_EQ(topNames(storePath("layers")),
              (std::vector<std::string>{"." + digest + ".lock", digest, digest + ".meta"}));
    EXPECT_EQ(readFile(layerDir + ".meta/verified"), img.diffIds[0]);
}

TEST_F(BundleTest, LayeredImageStacksLayersAsOverlayDeviceWithWhiteouts)
{
    if (!enableOverlay())
        GTEST_SKIP() << "no overlay mounts";
    LayoutBuilder b(tmp_ / "img");
    ImageBlobs img = b.addImage({.layers = whiteoutLayers()});
    OCI_IMAGE *image = qmcImageInfoCreate();
    image->ociPath = b.dir().c_str();
    ASSERT_EQ(qmcImageParse(image), OK);
    ASSERT_EQ(qmcImageFindManifest(image, "quilmar", "amd64", "latest"), 0);
    char chain[65];
    ASSERT_EQ(qmcImageGetStringChainID(image, chain, sizeof chain), OK);
    qmcImageInfoDelete(image);
    std::string dev = std::string("/overlay/") + chain;
    ownDevice(dev);

    ASSERT_EQ(unpackError(tmp_ / "bundle", b.dir()), OK);
    cJSON *j = cJSON_Parse(readFile(tmp_ / "bundle/config.json").c_str());
    EXPECT_EQ(printed(cJSON_GetObjectItem(j, "root")), "{\"path\":\"" + dev + "\",\"readonly\":false}");
    cJSON_Delete(j);
    EXPECT_EQ(treeDiff(expectedWhiteoutTree(), snapshot(hostOverlayPath(dev))), "");

    /* The second layer's directory holds only its files; its whiteouts are overlay whiteouts in the
     * whiteout directory beside it, never ".wh." files. */
    std::string second = storePath("layers/" + img.layers[1].digest.substr(7));
    EXPECT_EQ(treeDiff({{"/a", {'d', 0750, T + 20, ""}}, {"/a/keep", {'f', 0600, T + 22, "k2"}},
                        {"/d", {'d', 0711, T + 23, ""}}, {"/d/new", {'f', 0644, T + 25, "n"}},
                        {"/x2", {'f', 0644, T + 27, "replaced"}}},
                       snapshot(second)),
              "");
    std::string whiteouts = second + ".meta/whiteouts";
    struct stat st;
    ASSERT_EQ(lstat((whiteouts + "/a/gone").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0));
    char value[4] = {};
    EXPECT_EQ(getxattr((whiteouts + "/d").c_str(), "trusted.overlay.opaque", value, sizeof value), 1);
    EXPECT_EQ(value[0], 'y');

    /* A second unpack of the same layer chain reuses the mounted device. */
    writeFile(second + "/marker", "m");
    ASSERT_EQ(unpackError(tmp_ / "bundle2", b.dir()), OK);
    EXPECT_EQ(bundleRootPath(tmp_ / "bundle2"), dev);
    EXPECT_EQ(readFile(hostOverlayPath(dev) + "/marker"), "m");

    /* A device left with nothing mounted on it (a call stopped between making and mounting it) is
     * no overlay of that chain: it is removed and the device made anew. */
    ASSERT_EQ(qmcRemoveOvlRootfsDev(dev.c_str()), OK);
    ASSERT_EQ(unlink((second + "/marker").c_str()), 0);
    ASSERT_EQ(mkdir(hostOverlayPath(dev).c_str(), 0777), 0);
    ASSERT_EQ(unpackError(tmp_ / "bundle3", b.dir()), OK);
    EXPECT_EQ(treeDiff(expectedWhiteoutTree(), snapshot(hostOverlayPath(dev))), "");
}

/* A flattened root is built whole, renamed into place and marked with the chain id; a marked one is
 * reused as it is, so no later unpack changes the tree that earlier bundles and their containers use.
 * One without its mark (an unpack stopped before marking it) is made anew. */
TEST_F(BundleTest, FlattenedImageIsOneStoreDirectoryMadeOnceThenReused)
{
    if (!enableOverlay())
        GTEST_SKIP() << "no overlay mounts";
    LayoutBuilder b(tmp_ / "img");
    b.addImage({.layers = whiteoutLayers()});
    ASSERT_EQ(unpackError(tmp_ / "bundle", b.dir(), nullptr, QMC_UNPACK_FLATTENED), OK);
    std::string root = bundleRootPath(tmp_ / "bundle");
    ASSERT_EQ(root.rfind(storePath("flattened/"), 0), 0u) << root;
    EXPECT_EQ(root.size(), storePath("flattened/").size() + 64);
    EXPECT_EQ(treeDiff(expectedWhiteoutTree(), snapshot(root)), "");
    EXPECT_EQ(readFile(root + ".verified"), root.substr(root.size() - 64));

    unlink((root + "/a/keep").c_str());
    ASSERT_EQ(unpackError(tmp_ / "bundle2", b.dir(), nullptr, QMC_UNPACK_FLATTENED), OK);
    EXPECT_EQ(bundleRootPath(tmp_ / "bundle2"), root);
    EXPECT_FALSE(exists(root + "/a/keep"));

    ASSERT_EQ(unlink((root + ".verified").c_str()), 0);
    ASSERT_EQ(unpackError(tmp_ / "bundle3", b.dir(), nullptr, QMC_UNPACK_FLATTENED), OK);
    EXPECT_EQ(treeDiff(expectedWhiteoutTree(), snapshot(root)), "");
}

/* A flattened directory that is not the runtime's own (a link, or another user's directory holding
 * links out of the store) is removed and made anew; nothing is written through it. */
TEST_F(BundleTest, FlattenedDirectoryNotTheRuntimesOwnIsMadeAnewNeverWrittenThrough)
{
    if (!enableOverlay())
        GTEST_SKIP() << "no overlay mounts";
    LayoutBuilder b(tmp_ / "img");
    b.addImage({.layers = whiteoutLayers()});
    ASSERT_EQ(unpackError(tmp_ / "bundle", b.dir(), nullptr, QMC_UNPACK_FLATTENED), OK);
    std::string root = bundleRootPath(tmp_ / "bundle");
    mkdir((tmp_ / "outside").c_str(), 0755);
    writeFile(tmp_ / "outside/keep", "outside");
    Tree outside = snapshot(tmp_ / "outside");

    struct Case {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"a link", [&] { ASSERT_EQ(symlink((tmp_ / "outside").c_str(), root.c_str()), 0); }},
        {"another user's directory",
         [&] {
             ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
             ASSERT_EQ(symlink((tmp_ / "outside").c_str(), (root + "/a").c_str()), 0);
             ASSERT_EQ(symlink((tmp_ / "outside/keep").c_str(), (root + "/x2").c_str()), 0);
             ASSERT_EQ(lchown(root.c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case &c : cases) {
        sh("rm -rf '" + root + "' '" + tmp_ / "bundle2" + "'");
        c.plant();
        ASSERT_EQ(unpackError(tmp_ / "bundle2", b.dir(), nullptr, QMC_UNPACK_FLATTENED), OK) << c.what;
        EXPECT_EQ(treeDiff(outside, snapshot(tmp_ / "outside")), "") << c.what;
        EXPECT_EQ(treeDiff(expectedWhiteoutTree(), snapshot(root)), "") << c.what;
        EXPECT_EQ(lstatOf(root).st_uid, geteuid()) << c.what;
    }
}

/* Store layers are extracted several at a time: the one failing its diff id leaves no directory, and
 * nothing half-made stays beside the layers that were placed. */
TEST_F(BundleTest, LayeredLayerFailingItsDiffIdLeavesNoStoreDirectory)
{
    if (!enableOverlay())
        GTEST_SKIP() << "no overlay mounts";
    struct Case {
        const char *name;
        std::vector<std::string> layers;
        size_t failing;
    } cases[] = {
        {"one layer", {simpleLayer()}, 0},
        {"middle of three", {simpleLayer("a"), simpleLayer("b"), simpleLayer("c")}, 1},
    };
    for (const Case &c : cases) {
        sh("rm -rf '" + storePath("layers") + "' && mkdir -p '" + storePath("layers") + "'");
        TempDir t;
        LayoutBuilder b(t / "img");
        ImageBlobs img = b.addImage({.layers = c.layers});
        std::string config = readFile(img.config.path);
        config.replace(config.find(img.diffIds[c.failing]), 64, std::string(64, '0'));
        b.repointImage(img, 0, config);
        EXPECT_EQ(unpackError(t / "bundle", b.dir()), QMC_ERR_MANIFEST_INVALID) << c.name;
        std::string failed = img.layers[c.failing].digest.substr(strlen("sha256:"));
        for (const auto &[path, node] : snapshot(storePath("layers"), false)) {
            if (path.size() > 5 && path.compare(path.size() - 5, 5, ".lock") == 0)
                continue; /* the layers' lock files stay */
            EXPECT_EQ(path.find(failed), std::string::npos) << c.name << ": " << path;
            bool placed = path.size() >= 64 && path[0] != '.';
            EXPECT_TRUE(placed) << c.name << ": " << path;
        }
    }
}

} // namespace
