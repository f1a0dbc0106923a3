/* Faults an unpack must never hide. A member that cannot be written (the file system runs out of
 * inodes), a directory that cannot be opened or listed (descriptors or memory refused by this
 * program's own openat and fdopendir, which take the place of the C library's for the library under
 * test), a whiteout or member path longer than the path limit, and deep directory chains: in every
 * mode an unpack gives the image's exact tree, compared by manifest (path, type, mode, size, digest),
 * or fails with the fault's error number and leaves no bundle. Also: removing a tree an unpack made
 * needs few descriptors and gives read-only directories their owner's bits back. */
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "okaptest/child_process.h"
#include "qmcImageLayer.h"
#include "qmcTarLib.h"
#include "unpack_fixture.h"

/* --- refused calls --------------------------------------------------------------------------------- */

namespace
{

enum class Call { None, Openat, Fdopendir };

/* The call being refused, the calls of that kind seen since it was armed, and the one to refuse. */
std::atomic<Call> gArmed{Call::None};
std::atomic<long> gCalls{0};
std::atomic<long> gRefuseAt{-1};

bool refuseNow(Call call)
{
    return gArmed.load() == call && gCalls++ == gRefuseAt.load();
}

void arm(Call call, long refuseAt)
{
    gCalls = 0;
    gRefuseAt = refuseAt;
    gArmed = call;
}

long disarm()
{
    gArmed = Call::None;
    return gCalls.load();
}

} // namespace

extern "C" int __real_openat(int dirFd, const char *path, int flags, ...);
extern "C" DIR *__real_fdopendir(int fd);

extern "C" int __wrap_openat(int dirFd, const char *path, int flags, ...)
{
    int mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, int);
        va_end(ap);
    }
    if (refuseNow(Call::Openat)) {
        errno = EMFILE;
        return -1;
    }
    return __real_openat(dirFd, path, flags, mode);
}

extern "C" DIR *__wrap_fdopendir(int fd)
{
    if (refuseNow(Call::Fdopendir)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_fdopendir(fd);
}

using namespace qmctest;

namespace
{

constexpr long long T = 1600000000;

TarEntry dir(const std::string &name, unsigned mode = 0755)
{
    return {name, "", mode, T, '5'};
}

TarEntry file(const std::string &name, const std::string &data = "x", unsigned mode = 0644)
{
    return {name, data, mode, T, '0'};
}

/* A layer whose member names may pass the 100 bytes of a header (GNU long names). */
std::string longTar(const std::vector<TarEntry> &entries)
{
    tartest::Tar tar;
    for (const TarEntry &e : entries) {
        if (e.name.size() >= 100)
            tar.longName(e.name);
        tar.header(tartest::Header(e.name, e.type, e.data.size(), e.mode, e.mtime)).data(e.data);
    }
    return tar.end().bytes();
}

/* Three layers with files of every size class, directories described and implied, a whiteout, an
 * opaque directory, a file replaced by a later layer and a read-only directory. */
std::vector<std::string> faultImage()
{
    return {makeTar({dir("etc/"), file("etc/L0-f1", "1"), file("etc/L0-f2", "2"), file("etc/L0-f3", "3"),
                     file("etc/L0-f4", "4"), file("big0.bin", std::string(256 * 1024, '0')),
                     file("secret.txt", "s"), dir("o/", 0750), file("o/old", "old"), dir("d2/"), dir("d2/a/"),
                     dir("d2/a/b/"), file("d2/a/b/L0-f3.txt", "from L0")}),
            makeTar({file("big1.bin", std::string(128 * 1024, '1')), dir("L1/", 0700), file("L1/L1-f1", "a"),
                     file("L1/L1-f2", "b"), file("L1/L1-f3", "c"), file(".wh.secret.txt", ""),
                     file("o/.wh..wh..opq", ""), file("o/new", "new"), file("etc/L0-f2", "from L1"),
                     file("d2/a/b/L0-f3.txt", "from L1")}),
            makeTar({dir("ro/", 0555), file("ro/f", "f"), file("etc/.wh.L0-f4", ""), file("L2-f1", "x"),
                     file("d2/a/b/c/L2-f2", "2", 0600)})};
}

enum class Mode { Raw, Flattened, Layered };

const char *modeName(Mode m)
{
    return m == Mode::Raw ? "raw" : m == Mode::Flattened ? "flattened" : "layered";
}

/* What one unpack gave: its result, error number, the manifest of the root it made, and whether a
 * bundle directory is left. */
struct Outcome {
    STATUS rc = ERROR;
    int err = 0;
    std::string manifest;
    bool bundleLeft = false;
};

/* Unpacks `layout` in `mode` into a run directory of its own (bundle and store; the overlay root
 * beside it), so that no run sees what another left: `arming` runs right before the call and
 * `disarming` right after. Overlay devices the run made are removed before it returns. */
Outcome unpackIn(Mode mode, const std::string &layout, const std::string &run,
                 const std::function<void()> &arming = {}, const std::function<void()> &disarming = {})
{
    mkdir(run.c_str(), 0700);
    mkdir((run + "/store").c_str(), 0700);
    std::string overlay = run + (mode == Mode::Raw ? "-no-overlay" : "-overlay");
    if (mode != Mode::Raw)
        mkdir(overlay.c_str(), 0755);
    ScopedEnv base("QMC_BASE", (run + "/store").c_str());
    ScopedEnv root("QUILMAR_OVERLAY_ROOT", overlay.c_str());
    std::string bundle = run + "/bundle";
    Outcome o;
    errnoSet(0);
    if (arming)
        arming();
    o.rc = qmcUnpack(bundle.c_str(), layout.c_str(), nullptr,
                     mode == Mode::Flattened ? QMC_UNPACK_FLATTENED : 0, nullptr);
    o.err = errnoGet();
    if (disarming)
        disarming();
    o.bundleLeft = exists(bundle);
    if (o.rc == OK) {
        std::string path = bundleRootPath(bundle);
        if (path == "rootfs")
            path = bundle + "/rootfs";
        else if (path.rfind(QMC_OVERLAY_DEV_PREFIX, 0) == 0)
            path = overlay + path.substr(strlen(QL_OVERLAY_PREFIX));
        o.manifest = manifestOf(path);
    }
    if (DIR *d = opendir(overlay.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                (void)qmcRemoveOvlRootfsDev((std::string(QMC_OVERLAY_DEV_PREFIX) + e->d_name).c_str());
        }
        closedir(d);
    }
    return o;
}

/* The rule every case checks: the image's tree, or one of the fault's errors and no bundle. */
void expectExactOrFailed(const Outcome &o, const std::string &want, const std::vector<int> &errs,
                         const std::string &what)
{
    if (o.rc == OK) {
        EXPECT_EQ(o.manifest, want) << what << ": OK with another tree";
        return;
    }
    EXPECT_NE(std::find(errs.begin(), errs.end(), o.err), errs.end())
        << what << ": error " << std::hex << o.err;
    EXPECT_FALSE(o.bundleLeft) << what << ": a failed unpack left its bundle";
}

class UnpackFaults : public StoreFixture
{
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        overlay_ = enableOverlay();
    }

    std::vector<Mode> modes() const
    {
        if (!overlay_)
            return {Mode::Raw};
        return {Mode::Raw, Mode::Flattened, Mode::Layered};
    }

    std::string run()
    {
        return tmp_ / ("run-" + std::to_string(runs_++));
    }

    /* The layout of an image made of `layers`, written once per name. */
    std::string layout(const std::string &name, const std::vector<std::string> &layers)
    {
        LayoutBuilder b(tmp_ / name);
        b.addImage({.layers = layers});
        return b.dir();
    }

    bool overlay_ = false;
    int runs_ = 0;
};

/* --- refused opens and listings ------------------------------------------------------------------ */

struct Refusal {
    Call call;
    int err;
    Mode mode;
};

/* The errors a refused call may fail an unpack with: its own, or for an open, where the checks of
 * the store and the overlay root cannot look at a directory, theirs (0xdf001a). */
std::vector<int> errorsOf(const Refusal &r)
{
    if (r.call == Call::Openat)
        return {r.err, QMC_ERR_ROOTFS_CREATE_FAILED};
    return {r.err};
}

std::string refusalName(const testing::TestParamInfo<Refusal> &info)
{
    return std::string(info.param.call == Call::Openat ? "Openat" : "Fdopendir") + "In" +
           (info.param.mode == Mode::Raw         ? "Raw"
            : info.param.mode == Mode::Flattened ? "Flattened"
                                                 : "Layered");
}

class RefusedCalls : public UnpackFaults, public testing::WithParamInterface<Refusal>
{
};

/* Each call of the kind the unpack makes is refused in turn (a descriptor limit for openat, memory
 * for fdopendir): the unpack gives the tree it gives without refusals, or fails with that error. */
TEST_P(RefusedCalls, GiveTheImageTreeOrTheirError)
{
    const Refusal &r = GetParam();
    if (r.mode != Mode::Raw && !overlay_)
        GTEST_SKIP() << "no overlay mounts: only raw unpacks here";
    std::string img = layout("img", faultImage());
    long calls = 0;
    Outcome clean = unpackIn(
        r.mode, img, run(), [&] { arm(r.call, -1); }, [&] { calls = disarm(); });
    ASSERT_EQ(clean.rc, OK) << std::hex << clean.err;
    ASSERT_GT(calls, 0) << "the unpack makes no such call";
    for (long k = 0; k < calls; k++) {
        Outcome o = unpackIn(
            r.mode, img, run(), [&] { arm(r.call, k); }, [] { disarm(); });
        expectExactOrFailed(o, clean.manifest, errorsOf(r),
                            std::string(modeName(r.mode)) + ", call " + std::to_string(k));
    }
}

INSTANTIATE_TEST_SUITE_P(Each, RefusedCalls,
                         testing::Values(Refusal{Call::Openat, EMFILE, Mode::Raw},
                                         Refusal{Call::Openat, EMFILE, Mode::Flattened},
                                         Refusal{Call::Openat, EMFILE, Mode::Layered},
                                         Refusal{Call::Fdopendir, ENOMEM, Mode::Raw},
                                         Refusal{Call::Fdopendir, ENOMEM, Mode::Flattened},
                                         Refusal{Call::Fdopendir, ENOMEM, Mode::Layered}),
                         refusalName);

/* --- a file system out of inodes ----------------------------------------------------------------- */

/* Unpacks in a child with its own mount namespace, where the run directory is a tmpfs of `inodes`
 * inodes (0: plenty); the outcome, and the inodes in use afterwards, come back through a file. */
bool unpackOnSmallTmpfs(Mode mode, const std::string &img, const std::string &run, long inodes, Outcome *o,
                        long *used)
{
    std::string report = run + ".report";
    okaptest::ChildProcess child;
    bool started = child.run([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 77;
        std::string opts = "size=64m,nr_inodes=" + std::to_string(inodes > 0 ? inodes : 100000);
        if (mkdir(run.c_str(), 0700) != 0 || mount("tmpfs", run.c_str(), "tmpfs", 0, opts.c_str()) != 0)
            return 77;
        Outcome got = unpackIn(mode, img, run);
        struct statvfs fs;
        long inUse = statvfs(run.c_str(), &fs) == 0 ? static_cast<long>(fs.f_files - fs.f_ffree) : -1;
        std::ofstream(report) << got.rc << " " << got.err << " " << got.bundleLeft << " " << inUse << "\n"
                              << got.manifest;
        return 0;
    });
    std::optional<int> status = started ? child.wait(120) : std::nullopt;
    if (!status || okaptest::exitCode(*status) != 0)
        return false;
    std::ifstream in(report);
    in >> o->rc >> o->err >> o->bundleLeft >> *used;
    in.ignore(1);
    std::stringstream rest;
    rest << in.rdbuf();
    o->manifest = rest.str();
    return true;
}

class OutOfInodes : public UnpackFaults, public testing::WithParamInterface<Mode>
{
};

/* The tree's file system runs out of inodes at every point of the unpack in turn (a tmpfs with fewer
 * inodes each run): a member that cannot be created fails the unpack with 28, never dropped (or, where
 * "config.json" is what no longer fits, with the configuration writer's error). */
TEST_P(OutOfInodes, FailsTheUnpackWithNoSpace)
{
    Mode mode = GetParam();
    if (mode != Mode::Raw && !overlay_)
        GTEST_SKIP() << "no overlay mounts: only raw unpacks here";
    std::string img = layout("img", faultImage());
    Outcome clean;
    long used = 0;
    if (!unpackOnSmallTmpfs(mode, img, run(), 0, &clean, &used))
        GTEST_SKIP() << "no tmpfs in a mount namespace of its own here";
    ASSERT_EQ(clean.rc, OK) << std::hex << clean.err;
    ASSERT_GT(used, 0);
    int failed = 0;
    for (long inodes = used + 4; inodes >= 2; inodes--) {
        Outcome o;
        long ignored;
        ASSERT_TRUE(unpackOnSmallTmpfs(mode, img, run(), inodes, &o, &ignored));
        expectExactOrFailed(o, clean.manifest, {ENOSPC, QMC_ERR_BUNDLE_CONFIG_INVALID},
                            std::string(modeName(mode)) + ", " + std::to_string(inodes) + " inodes");
        failed += o.rc != OK;
    }
    EXPECT_GT(failed, 0) << "no run ran out of inodes";
}

INSTANTIATE_TEST_SUITE_P(Modes, OutOfInodes, testing::Values(Mode::Raw, Mode::Flattened, Mode::Layered),
                         [](const auto &info) { return std::string(modeName(info.param)); });

/* --- path limits --------------------------------------------------------------------------------- */

/* A path of exactly `len` characters below the root: components of up to 200 characters, the last
 * named `leaf` (which must fit). */
std::string pathOfLength(size_t len, const std::string &leaf)
{
    std::string p;
    while (p.size() + leaf.size() < len) {
        size_t room = len - leaf.size() - p.size() - 1; /* the component and its '/' */
        p += std::string(std::min<size_t>(room, 200), 'p') + "/";
    }
    return p + leaf;
}

/* A chain of `depth` directories "d" with a file "f" in the deepest one that fits. */
std::vector<TarEntry> chain(size_t depth)
{
    std::vector<TarEntry> entries;
    std::string p;
    for (size_t i = 0; i < depth; i++) {
        p += "d/";
        entries.push_back(dir(p));
    }
    entries.push_back(file(p.substr(0, p.size() - 2) + "f", "bottom"));
    return entries;
}

/* The manifest of a tree holding `entries` (directories and files) and the implied parents of each. */
std::string manifestOfEntries(const std::vector<TarEntry> &entries)
{
    Tree t;
    for (const TarEntry &e : entries) {
        std::string path = "/" + (e.name.back() == '/' ? e.name.substr(0, e.name.size() - 1) : e.name);
        for (size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            t.emplace(path.substr(0, slash), Node{'d', 0755, 0, ""});
        }
        t[path] = e.type == '5' ? Node{'d', e.mode, 0, ""} : Node{'f', e.mode, 0, e.data};
    }
    return manifestOf(t);
}

struct PathCase {
    const char *name;
    /* The layers, given the length of the host path of a raw unpack's "rootfs" (the old limit
     * counted from it). */
    std::function<std::vector<std::string>(size_t rootfsLen)> layers;
    int err;                                               /* 0: the unpack succeeds */
    std::function<std::string(size_t rootfsLen)> expected; /* the manifest when it succeeds */
};

void PrintTo(const PathCase &c, std::ostream *os)
{
    *os << c.name;
}

/* A whiteout that fits from the container's root but not after a work directory's path: with the
 * secret it names at the deepest place a raw root held before. */
std::string secretPath(size_t rootfsLen)
{
    return pathOfLength(1022 - rootfsLen, "secret");
}

std::string whiteoutOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + ".wh." + path.substr(slash + 1);
}

const std::vector<PathCase> &pathCases()
{
    static const std::vector<PathCase> cases = {
        {"WhiteoutThatFitsFromTheRootIsApplied",
         [](size_t n) {
             return std::vector<std::string>{longTar({file(secretPath(n), "secret"), file("keep")}),
                                             longTar({file(whiteoutOf(secretPath(n)), "")})};
         },
         0,
         [](size_t n) {
             std::string parent = secretPath(n).substr(0, secretPath(n).rfind('/') + 1);
             return manifestOfEntries({file("keep"), dir(parent)});
         }},
        {"WhiteoutLongerThanTheRootAllowsFails",
         [](size_t) {
             std::string secret = pathOfLength(1021, "secret");
             return std::vector<std::string>{longTar({file(secret, "secret")}),
                                             longTar({file(whiteoutOf(secret), "")})};
         },
         QMC_ENAMETOOLONG, nullptr},
        {"FileLongerThanTheRootAllowsFails",
         [](size_t) {
             return std::vector<std::string>{longTar({file("keep"), file(pathOfLength(1023, "long"))})};
         },
         QMC_ENAMETOOLONG, nullptr},
        {"ChainAtTheLimitInTheFirstLayer",
         [](size_t) { return std::vector<std::string>{longTar(chain(511))}; }, 0,
         [](size_t) { return manifestOfEntries(chain(511)); }},
        {"ChainAtTheLimitInAnUpperLayer",
         [](size_t) {
             return std::vector<std::string>{makeTar({file("keep")}), longTar(chain(511))};
         },
         0,
         [](size_t) {
             std::vector<TarEntry> all = chain(511);
             all.push_back(file("keep"));
             return manifestOfEntries(all);
         }},
        {"ChainPastTheLimitFails",
         [](size_t) {
             return std::vector<std::string>{makeTar({file("keep")}), longTar(chain(600))};
         },
         QMC_ENAMETOOLONG, nullptr},
    };
    return cases;
}

class PathLimits : public UnpackFaults, public testing::WithParamInterface<PathCase>
{
};

/* The path limit is the container's: 1023 characters from its root, whatever the mode and wherever
 * the bundle or the store lie; a member or whiteout past it fails the unpack with 26. */
TEST_P(PathLimits, AreTheSameInEveryMode)
{
    const PathCase &c = GetParam();
    for (Mode mode : modes()) {
        std::string where = run();
        size_t rootfsLen = (where + "/bundle/rootfs").size();
        std::string img = layout(std::string("img-") + modeName(mode), c.layers(rootfsLen));
        Outcome o = unpackIn(mode, img, where);
        if (c.err != 0) {
            EXPECT_EQ(o.rc, ERROR) << modeName(mode);
            EXPECT_EQ(o.err, c.err) << modeName(mode);
            EXPECT_FALSE(o.bundleLeft) << modeName(mode);
            continue;
        }
        ASSERT_EQ(o.rc, OK) << modeName(mode) << " " << std::hex << o.err;
        EXPECT_EQ(o.manifest, c.expected(rootfsLen)) << modeName(mode);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PathLimits, testing::ValuesIn(pathCases()),
                         [](const auto &info) { return std::string(info.param.name); });

/* --- removing what an unpack made ---------------------------------------------------------------- */

/* A tree 200 directories deep, each read-only, removed by a process that may hold 64 descriptors. */
TEST(LayerTreeDelete, RemovesDeepReadOnlyTreesWithFewDescriptors)
{
    TempDir tmp;
    std::string tree = tmp / "tree";
    std::string p = tree;
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    for (int i = 0; i < 200; i++) {
        writeFile(p + "/f", "x");
        p += "/d";
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    }
    for (; p.size() >= tree.size(); p = p.substr(0, p.rfind('/')))
        ASSERT_EQ(chmod(p.c_str(), 0555), 0);
    okaptest::ChildProcess child;
    ASSERT_TRUE(child.run([&] {
        struct rlimit r = {64, 64};
        if (setrlimit(RLIMIT_NOFILE, &r) != 0)
            return 2;
        return qmc::layerTreeDelete(tree.c_str()) == OK ? 0 : 1;
    }));
    std::optional<int> status = child.wait(60);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(okaptest::exitCode(*status), 0);
    EXPECT_FALSE(exists(tree));
}

} // namespace
