/* Layer rules of the unpack: hand-written layer streams, each unpacked raw, flattened and layered and
 * compared with the tree the OCI layer rules give; unpacking as an unprivileged user; failures that
 * leave nothing behind; one hashing of a layer named many times. */
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qmcImageBundle.h"
#include "qmcImageLayer.h"
#include "okaptest/child_process.h"
#include "unpack_fixture.h"

using namespace qmctest;

namespace {

constexpr long long T = 1600000000;

TarEntry dir(const std::string &name, unsigned mode = 0755, long long mtime = T)
{
    return {name, "", mode, mtime, '5'};
}

TarEntry file(const std::string &name, const std::string &data = "x", unsigned mode = 0644, long long mtime = T)
{
    return {name, data, mode, mtime, '0'};
}

/* A layer written member by member, for orders and types makeTar() cannot express. */
std::string rawLayer(const std::vector<TarEntry> &entries)
{
    return makeTar(entries);
}

struct LayerCase {
    const char *name;
    std::vector<std::string> layers;
    Tree expected;
};

void PrintTo(const LayerCase &c, std::ostream *os)
{
    *os << c.name;
}

Node d(unsigned mode, long long mtime) { return {'d', mode, mtime, ""}; }
Node f(const std::string &content, unsigned mode = 0644, long long mtime = T) { return {'f', mode, mtime, content}; }

const std::vector<LayerCase> &layerCases()
{
    static const std::vector<LayerCase> cases = {
        {"UpperLayerWithoutDirectoryEntries",
         {makeTar({dir("a/", 0700, T + 1), file("a/x"), dir("a/b/", 0750, T + 3), file("a/b/y"), dir("p/", 0555, T + 5),
                   file("p/q")}),
          makeTar({file("a/b/new", "n", 0644, T + 10), file("n1/n2/file", "f", 0600, T + 12), file("p/r", "r")})},
         {{"/a", d(0700, T + 1)}, {"/a/x", f("x")}, {"/a/b", d(0750, T + 3)}, {"/a/b/y", f("x")},
          {"/a/b/new", f("n", 0644, T + 10)}, {"/n1", d(0755, kAnyTime)}, {"/n1/n2", d(0755, kAnyTime)},
          {"/n1/n2/file", f("f", 0600, T + 12)}, {"/p", d(0555, T + 5)}, {"/p/q", f("x")}, {"/p/r", f("r")}}},
        {"SingleLayerWithoutDirectoryEntries",
         {makeTar({file("etc/hostname", "h"), file("usr/bin/tool", "t", 0755)})},
         {{"/etc", d(0755, kAnyTime)}, {"/etc/hostname", f("h")}, {"/usr", d(0755, kAnyTime)},
          {"/usr/bin", d(0755, kAnyTime)}, {"/usr/bin/tool", f("t", 0755)}}},
        {"WhiteoutsBelowUndescribedDirectories",
         {makeTar({dir("w/", 0710, T + 1), file("w/x"), file("w/y"), dir("o/", 0750, T + 2), file("o/old"),
                   dir("o/sub/"), file("o/sub/s")}),
          makeTar({file("w/.wh.x", ""), file("o/.wh..wh..opq", ""), file("o/new", "n"), file("z/.wh.nothing", "")})},
         {{"/w", d(0710, T + 1)}, {"/w/y", f("x")}, {"/o", d(0750, T + 2)}, {"/o/new", f("n")}}},
        {"WhiteoutOfDirectoryTheLayerMakesAgain",
         {makeTar({dir("d/"), file("d/old"), dir("d/sub/"), file("d/sub/deep")}),
          makeTar({file(".wh.d", ""), dir("d/", 0711, T + 20), file("d/new", "n")})},
         {{"/d", d(0711, T + 20)}, {"/d/new", f("n")}}},
        {"OpaqueMarkerAtTheLayerRoot",
         {makeTar({dir("a/"), file("a/f"), file("top")}), makeTar({file(".wh..wh..opq", ""), file("b", "b")})},
         {{"/b", f("b")}}},
        {"WhiteoutMarkersThatAreDirectories",
         {makeTar({dir("d/"), file("d/x"), dir("o/", 0750, T + 2), file("o/old")}),
          makeTar({dir(".wh.d/"), file(".wh.d/inside"), dir("o/.wh..wh..opq/"), file("o/n", "n")})},
         {{"/o", d(0750, T + 2)}, {"/o/n", f("n")}}},
        {"WhiteoutsOfAbsentNames",
         {makeTar({dir("a/", 0700, T + 1), file("a/f")}),
          makeTar({file("a/.wh.ghost", ""), file(".wh.nothing", ""), file("newdir/.wh.x", ""), file("f2", "2")})},
         {{"/a", d(0700, T + 1)}, {"/a/f", f("x")}, {"/f2", f("2")}}},
        {"LaterMemberOfTheSameNameWins",
         {rawLayer({dir("x/"), file("x/in"), file("x", "file now"), file("y", "was a file"), dir("y/", 0700, T + 5),
                    file("y/in", "i"), file("z", "was a file"), file("z/f", "f"), dir("e/", 0700), dir("e/", 0750, T + 7)})},
         {{"/x", f("file now")}, {"/y", d(0700, T + 5)}, {"/y/in", f("i")}, {"/z", d(0755, kAnyTime)},
          {"/z/f", f("f")}, {"/e", d(0750, T + 7)}}},
        {"SingleLayerWithWhiteouts",
         {makeTar({dir("a/"), file("a/f"), file("a/.wh.g", ""), file(".wh.h", ""), file(".wh..wh..opq", "")})},
         {{"/a", d(0755, T)}, {"/a/f", f("x")}}},
        {"ReadOnlyDirectoriesFilledByLaterLayers",
         {makeTar({dir("ro/", 0555, T + 1), file("ro/f"), dir("ro/sub/", 0500, T + 2), file("ro/sub/h")}),
          makeTar({file("ro/g", "g"), file("ro/sub/i", "i"), dir("ro/new/", 0555, T + 3), file("ro/new/j", "j")})},
         {{"/ro", d(0555, T + 1)}, {"/ro/f", f("x")}, {"/ro/g", f("g")}, {"/ro/sub", d(0500, T + 2)},
          {"/ro/sub/h", f("x")}, {"/ro/sub/i", f("i")}, {"/ro/new", d(0555, T + 3)}, {"/ro/new/j", f("j")}}},
        {"FileReplacesDirectoryAndBack",
         {makeTar({dir("a/"), file("a/in"), file("b", "file")}),
          makeTar({file("a", "now a file"), dir("b/", 0700, T + 4), file("b/in", "i")})},
         {{"/a", f("now a file")}, {"/b", d(0700, T + 4)}, {"/b/in", f("i")}}},
    };
    return cases;
}

enum class Mode { Raw, Flattened, Layered };

const char *modeName(Mode m)
{
    return m == Mode::Raw ? "raw" : m == Mode::Flattened ? "flattened" : "layered";
}

class LayerRules : public StoreFixture, public testing::WithParamInterface<LayerCase> {
protected:
    /* Unpacks the case's image in one mode; returns the host path of its root, empty on failure. */
    std::string unpackIn(Mode mode, const std::string &bundle)
    {
        LayoutBuilder b(tmp_ / (std::string("img-") + modeName(mode)));
        b.addImage({.layers = GetParam().layers});
        unsigned option = mode == Mode::Flattened ? QMC_UNPACK_FLATTENED : 0;
        STATUS rc = qmcUnpack(bundle.c_str(), b.dir().c_str(), nullptr, option, nullptr);
        return rc == OK ? unpackedRoot(bundle) : "";
    }
};

TEST_P(LayerRules, EveryModeGivesTheTreeOfTheLayerRules)
{
    std::string raw = unpackIn(Mode::Raw, tmp_ / "bundle-raw");
    ASSERT_FALSE(raw.empty()) << std::hex << errnoGet();
    EXPECT_EQ(treeDiff(GetParam().expected, snapshot(raw)), "") << "raw";
    if (!enableOverlay())
        GTEST_SKIP() << "no overlay mounts: flattened and layered not checked";
    for (Mode mode : {Mode::Flattened, Mode::Layered}) {
        std::string root = unpackIn(mode, tmp_ / (std::string("bundle-") + modeName(mode)));
        ASSERT_FALSE(root.empty()) << modeName(mode) << " " << std::hex << errnoGet();
        EXPECT_EQ(treeDiff(GetParam().expected, snapshot(root)), "") << modeName(mode);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LayerRules, testing::ValuesIn(layerCases()),
                         [](const auto &info) { return std::string(info.param.name); });

/* A tree that holds links (a flattened root extracted before) is never reached through: whiteouts
 * below a link hide nothing, and nothing outside changes. */
TEST(LayerTree, WhiteoutsBelowLinksInTheTreeHideNothing)
{
    TempDir tmp;
    sh("mkdir -p '" + tmp / "tree" + "' '" + tmp / "outside/sub" + "'");
    writeFile(tmp / "outside/victim", "precious");
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "tree/lnk").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "tree/opq").c_str()), 0);
    std::string layer = makeTar({file("lnk/.wh.victim", ""), file("opq/.wh..wh..opq", ""), file("kept", "k")});
    writeFile(tmp / "layer.tar", layer);
    std::string path = tmp / "layer.tar", diffId = hashHex(layer);
    ASSERT_EQ(qmc::layersExtractInto({{path.c_str(), diffId.c_str()}}, (tmp / "tree").c_str()), OK) << strerror(errno);
    EXPECT_EQ(readFile(tmp / "outside/victim"), "precious");
    EXPECT_TRUE(exists(tmp / "outside/sub"));
    EXPECT_TRUE(S_ISLNK(lstatOf(tmp / "tree/lnk").st_mode));
    EXPECT_EQ(readFile(tmp / "tree/kept"), "k");
}

/* Layers are extracted ahead of their turn, the first one straight into an empty tree: a layer that
 * fails its diff id still leaves the tree as the layers before it made it, and no work directory
 * beside it. */
TEST(LayerTree, LayerFailingItsDiffIdLeavesOnlyTheLayersBeforeIt)
{
    std::vector<std::string> layers = {makeTar({dir("a/", 0700, T + 1), file("a/x", "0")}),
                                       makeTar({file("b", "1"), file("a/.wh.x", "")}), makeTar({file("c", "2")})};
    std::vector<Tree> after = {{},
                               {{"/a", d(0700, T + 1)}, {"/a/x", f("0")}},
                               {{"/a", d(0700, T + 1)}, {"/b", f("1")}}};
    for (bool startEmpty : {true, false}) {
        for (size_t failing = 0; failing < layers.size(); failing++) {
            SCOPED_TRACE(std::string(startEmpty ? "empty tree" : "tree with a file") + ", layer " +
                         std::to_string(failing) + " fails");
            TempDir tmp;
            sh("mkdir '" + tmp / "p" + "' '" + tmp / "p/tree" + "'");
            if (!startEmpty)
                writeFile(tmp / "p/tree/old", "o");
            Tree want = snapshot(tmp / "p/tree");
            want.insert(after[failing].begin(), after[failing].end());
            std::vector<std::string> paths, diffIds;
            for (size_t i = 0; i < layers.size(); i++) {
                paths.push_back(tmp / ("layer" + std::to_string(i)));
                writeFile(paths.back(), layers[i]);
                diffIds.push_back(hashHex(i == failing ? layers[i] + std::string(512, '\0') : layers[i]));
            }
            std::vector<qmc::LayerSource> sources;
            for (size_t i = 0; i < layers.size(); i++)
                sources.push_back({paths[i].c_str(), diffIds[i].c_str()});
            errnoSet(0);
            EXPECT_EQ(qmc::layersExtractInto(sources, (tmp / "p/tree").c_str()), ERROR);
            EXPECT_EQ(errnoGet(), QMC_ERR_MANIFEST_INVALID);
            EXPECT_EQ(treeDiff(want, snapshot(tmp / "p/tree")), "");
            EXPECT_EQ(snapshot(tmp / "p").size(), want.size() + 1) << "a work directory stayed";
        }
    }
}

const LayerCase &layerCase(const std::string &name)
{
    for (const LayerCase &c : layerCases()) {
        if (name == c.name)
            return c;
    }
    throw std::runtime_error("no layer case " + name);
}

/* Runs `body` in a child process as the user "nobody" (dropping root when the tests have it) and
 * returns what it returns; -1 when the child could not run or become that user. */
int asNobody(const std::function<int()> &body)
{
    struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        return -1;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    pid_t parent = getpid();
    okaptest::ChildProcess child;
    bool started = child.run([&] {
        if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0))
            return 255;
        if (!okaptest::bindToParent(parent)) /* the change of user cleared it */
            return 255;
        return body();
    });
    std::optional<int> status = started ? child.wait(120) : std::nullopt;
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) == 255)
        return -1;
    return WEXITSTATUS(*status);
}

/* What an unprivileged unpack meets: read-only directories with contents (as Debian's proc/), and
 * failures after some layers, or the whole tree, were made. */
class Unprivileged : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        if (getuid() == 0)
            sh("chown -R nobody: '" + tmp_.path() + "' && chmod 0755 '" + tmp_.path() + "'");
    }

    /* Unpacks (raw) as nobody; returns 0 or the unpack's error number modulo 256. */
    int unpack(const std::string &layout)
    {
        std::string bundle = tmp_ / "bundle";
        return asNobody([&] {
            errnoSet(0);
            return qmcUnpack(bundle.c_str(), layout.c_str(), nullptr, 0, nullptr) == OK ? 0 : (errnoGet() & 0xff) | 1;
        });
    }

    std::string layout(const ImageSpec &spec)
    {
        LayoutBuilder b(tmp_ / "img");
        b.addImage(spec);
        if (getuid() == 0)
            sh("chown -R nobody: '" + b.dir() + "'");
        return b.dir();
    }
};

TEST_F(Unprivileged, ReadOnlyDirectoriesWithContentsUnpack)
{
    const LayerCase &c = layerCase("ReadOnlyDirectoriesFilledByLaterLayers");
    ASSERT_EQ(unpack(layout({.layers = c.layers})), 0);
    EXPECT_EQ(treeDiff(c.expected, snapshot(tmp_ / "bundle/rootfs")), "");
}

TEST_F(Unprivileged, FailedUnpackLeavesNothing)
{
    const LayerCase &c = layerCase("ReadOnlyDirectoriesFilledByLaterLayers");
    struct Failure {
        const char *what;
        ImageSpec spec;
    } failures[] = {
        /* The tree is complete, with its read-only directories, when "config.json" cannot be made. */
        {"no config object", {.layers = c.layers, .configMembers = ""}},
        /* The second layer's second header is damaged after the first layer was applied. */
        {"damaged second layer", {.layers = {c.layers[0], [&] {
             std::string l = c.layers[1];
             l[1025] ^= 1;
             return l;
         }()}}},
    };
    for (const Failure &f : failures) {
        EXPECT_NE(unpack(layout(f.spec)), 0) << f.what;
        EXPECT_FALSE(exists(tmp_ / "bundle")) << f.what;
        sh("rm -rf '" + tmp_ / "img" + "' '" + tmp_ / "bundle" + "'");
    }
}

} // namespace
