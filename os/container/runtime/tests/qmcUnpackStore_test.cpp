/* The container store that unpacks share: store layers, flattened roots and overlay devices. Unpacks
 * of one image at once (threads and processes, layered and flattened together) each give the image's
 * tree; an unpack that fails removes the overlay device it made; what a failed call, a crash or
 * another user left in the store is never taken for a layer or a device. Trees are compared by their
 * manifests (path, type, mode, size, content digest) with the tree of a raw unpack.
 *
 * The refusals come from this program's own open (linked with --wrap), which can refuse the open of
 * one path once, as a system out of descriptors or space would. Its own open, mkdir and rename also
 * count the calls, so that a child can kill itself at the Nth one, as a crashing caller would. */
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "okaptest/child_process.h"
#include "unpack_fixture.h"

extern "C" int __real_open(const char *path, int flags, ...);
extern "C" int __wrap_open(const char *path, int flags, ...);
extern "C" int __real_mkdir(const char *path, mode_t mode);
extern "C" int __wrap_mkdir(const char *path, mode_t mode);
extern "C" int __real_rename(const char *from, const char *to);
extern "C" int __wrap_rename(const char *from, const char *to);

namespace
{

/* One open to refuse: of `path`, only while it exists when `whileExists` is set, once. */
struct Refusal {
    std::mutex lock;
    std::string path;
    bool whileExists = false;
    int err = 0;
    bool done = true;

    void arm(const std::string &p, bool exists, int e)
    {
        std::lock_guard<std::mutex> g(lock);
        path = p;
        whileExists = exists;
        err = e;
        done = false;
    }
    /* The error to refuse this open with, or 0. */
    int take(const char *p)
    {
        std::lock_guard<std::mutex> g(lock);
        struct stat st;
        if (done || path != p || (whileExists && lstat(p, &st) != 0))
            return 0;
        done = true;
        return err;
    }
    bool taken()
    {
        std::lock_guard<std::mutex> g(lock);
        return done;
    }
};

Refusal gRefusal;

/* The open, mkdir and rename calls so far; the process kills itself at call number gKillAt (0:
 * never). */
std::atomic<long> gCalls{0};
std::atomic<long> gKillAt{0};

/* A child forked while the open of this path is made: it closes the gate's write end and stays until
 * the gate's read end gives end of file (the test, or the test's process, ended). */
struct ForkWhenOpening {
    std::mutex lock;
    std::string path;
    int gate[2] = {-1, -1};
    pid_t child = -1;

    void take(const char *p)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            if (path.empty() || path != p)
                return;
            path.clear();
        }
        child = fork(); /* with no lock of the test's held: another thread may be in the library's */
        if (child == 0) {
            char c;
            close(gate[1]);
            while (read(gate[0], &c, 1) != 0 && errno == EINTR) {
            }
            _exit(0);
        }
    }
};

ForkWhenOpening gForkWhenOpening;

void countCall()
{
    if (++gCalls == gKillAt.load())
        kill(getpid(), SIGKILL);
}

} // namespace

extern "C" int __wrap_mkdir(const char *path, mode_t mode)
{
    countCall();
    return __real_mkdir(path, mode);
}

extern "C" int __wrap_rename(const char *from, const char *to)
{
    countCall();
    return __real_rename(from, to);
}

extern "C" int __wrap_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    countCall();
    gForkWhenOpening.take(path);
    if (int err = gRefusal.take(path)) {
        errno = err;
        return -1;
    }
    return __real_open(path, flags, mode);
}

using namespace qmctest;

namespace
{

/* The program's overlay devices are mounted in a mount namespace of its own, so that tests which
 * compare the host's mounts meanwhile never see them, and a run that dies leaves none mounted. */
class PrivateMounts : public testing::Environment
{
public:
    void SetUp() override
    {
        if (unshare(CLONE_NEWNS) == 0)
            (void)mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
};

[[maybe_unused]] testing::Environment *const gPrivateMounts =
    testing::AddGlobalTestEnvironment(new PrivateMounts);

constexpr long long T = 1600000000;

/* A file big enough that extracting and hashing it takes a while, so that unpacks overlap. */
std::string big(char c)
{
    return std::string(128 * 1024, c);
}

/* The whiteout image's three layers, each with a big file added. */
std::vector<std::string> imageLayers()
{
    const long long bigTimes[] = {T + 11, T + 28, T + 33};
    std::vector<std::vector<TarEntry>> layers = whiteoutLayerEntries(T);
    std::vector<std::string> tars;
    for (size_t i = 0; i < layers.size(); i++) {
        char c = static_cast<char>('0' + i);
        layers[i].push_back({std::string("big") + c + ".bin", big(c), 0644, bigTimes[i]});
        tars.push_back(makeTar(layers[i]));
    }
    return tars;
}

bool mountedOverlay(const std::string &path)
{
    struct statfs fs;
    return statfs(path.c_str(), &fs) == 0 && fs.f_type == OVERLAYFS_SUPER_MAGIC;
}

/* The overlay device path of the image whose layers these are. */
std::string chainDevice(const ImageBlobs &img)
{
    std::string chain = hashHex(img.diffIds[0]);
    for (size_t i = 1; i < img.diffIds.size(); i++) {
        std::string bytes;
        for (size_t k = 0; k < chain.size(); k += 2)
            bytes.push_back(static_cast<char>(std::stoi(chain.substr(k, 2), nullptr, 16)));
        chain = hashHex(bytes + img.diffIds[i]);
    }
    return std::string(QMC_OVERLAY_DEV_PREFIX) + chain;
}

/* The image in a layout, its tree as a raw unpack gives it, and a store with an overlay file system
 * for the unpacks under test. */
class UnpackStore : public StoreFixture
{
public:
    /* Unpacks the image of a layout into bundle; the error number, or OK. */
    static int unpackFrom(const std::string &layout, const std::string &bundle, unsigned option = 0)
    {
        errnoSet(0);
        return qmcUnpack(bundle.c_str(), layout.c_str(), nullptr, option, nullptr) == OK ? OK : errnoGet();
    }

    int unpack(const std::string &bundle, unsigned option = 0)
    {
        return unpackFrom(layout_.dir(), bundle, option);
    }

    /* What is wrong with a bundle's tree, empty when its manifest is `expected` (by default the
     * image's). */
    std::string treeProblem(const std::string &bundle, const std::string *expected = nullptr)
    {
        std::string root = unpackedRoot(bundle);
        if (root.empty())
            return "no root in " + bundle;
        std::string have = manifestOf(root);
        return have == (expected ? *expected : expected_) ? "" : "tree of " + bundle + " differs:\n" + have;
    }

    using StoreFixture::hostOverlayPath;
    using StoreFixture::storePath;
    std::string tmpPath(const std::string &rel) const
    {
        return tmp_ / rel;
    }

protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        img_ = layout_.addImage({.layers = imageLayers()});
        ASSERT_EQ(unpack(tmp_ / "raw"), OK);
        expected_ = manifestOf(tmp_ / "raw/rootfs");
        ASSERT_NE(expected_.find("/x2 f"), std::string::npos) << expected_;
        ASSERT_EQ(expected_.find("/a/gone"), std::string::npos) << expected_;
        if (!enableOverlay())
            GTEST_SKIP() << "no overlay mounts";
        device_ = chainDevice(img_);
        ownDevice(device_);
        resetStore();
    }

    /* An empty store and no overlay device, for the next round. */
    void resetStore()
    {
        (void)qmcRemoveOvlRootfsDev(device_.c_str());
        sh("rm -rf '" + storePath("layers") + "' '" + storePath("flattened") + "' '" + (tmp_ / "bundles") +
           "'");
        ASSERT_EQ(mkdir((tmp_ / "bundles").c_str(), 0755), 0);
    }

    std::string layerDir(size_t i) const
    {
        return storePath("layers/" + img_.layers[i].digest.substr(7));
    }

    LayoutBuilder layout_{tmp_ / "img"};
    ImageBlobs img_;
    std::string expected_;
    std::string device_;
};

/* n unpacks at once, each on its own thread, released together; their error numbers. */
std::vector<int> unpackAtOnce(const std::vector<std::function<int()>> &calls)
{
    std::vector<int> results(calls.size(), -1);
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < calls.size(); i++) {
        threads.emplace_back([&, i] {
            ready++;
            while (!go) {
                std::this_thread::yield();
            }
            results[i] = calls[i]();
        });
    }
    while (ready < calls.size()) {
        std::this_thread::yield();
    }
    go = true;
    for (std::thread &t : threads)
        t.join();
    return results;
}

/* Flattened and layered in turn, here and in the processes below: a flattened root is made once for
 * both, a layered one stacks layers both need. */
TEST_F(UnpackStore, TwoThreadsUnpackingOneImageBothGetItsTree)
{
    for (int round = 0; round < 16; round++) {
        resetStore();
        unsigned option = round % 2 ? 0 : QMC_UNPACK_FLATTENED;
        std::vector<std::string> bundles = {tmp_ / "bundles/b0", tmp_ / "bundles/b1"};
        std::vector<int> rc = unpackAtOnce(
            {[&] { return unpack(bundles[0], option); }, [&] { return unpack(bundles[1], option); }});
        for (size_t i = 0; i < bundles.size(); i++) {
            ASSERT_EQ(rc[i], OK) << "round " << round << " call " << i;
            EXPECT_EQ(treeProblem(bundles[i]), "") << "round " << round;
        }
    }
}

TEST_F(UnpackStore, TwoProcessesUnpackingOneImageBothGetItsTree)
{
    for (int round = 0; round < 16; round++) {
        resetStore();
        unsigned option = round % 2 ? 0 : QMC_UNPACK_FLATTENED;
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        okaptest::ChildProcess children[2];
        for (int i = 0; i < 2; i++) {
            std::string bundle = tmp_ / ("bundles/b" + std::to_string(i));
            ASSERT_TRUE(children[i].run([&] {
                char c;
                close(gate[1]);
                if (read(gate[0], &c, 1) != 1)
                    return 100;
                int err = unpack(bundle, option);
                return err == OK ? 0 : (err & 0x7f) | 0x80;
            }));
        }
        close(gate[0]);
        ASSERT_EQ(write(gate[1], "gg", 2), 2);
        close(gate[1]);
        for (int i = 0; i < 2; i++) {
            std::optional<int> status = children[i].wait(120);
            ASSERT_TRUE(status) << "round " << round;
            EXPECT_EQ(okaptest::exitCode(*status), 0) << "round " << round << " child " << i;
        }
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(treeProblem(tmp_ / ("bundles/b" + std::to_string(i))), "") << "round " << round;
    }
}

TEST_F(UnpackStore, FourFlattenedAndFourLayeredAtOnceEachGetTheTree)
{
    for (int round = 0; round < 6; round++) {
        resetStore();
        std::vector<std::function<int()>> calls;
        std::vector<std::string> bundles;
        for (int i = 0; i < 8; i++) {
            bundles.push_back(tmp_ / ("bundles/b" + std::to_string(i)));
            unsigned option = i % 2 ? QMC_UNPACK_FLATTENED : 0;
            calls.push_back([this, bundle = bundles.back(), option] { return unpack(bundle, option); });
        }
        std::vector<int> rc = unpackAtOnce(calls);
        for (size_t i = 0; i < bundles.size(); i++) {
            ASSERT_EQ(rc[i], OK) << "round " << round << " call " << i << (i % 2 ? " flattened" : " layered");
            EXPECT_EQ(treeProblem(bundles[i]), "") << "round " << round << " call " << i;
        }
    }
}

/* A failed call removes the overlay device it made, whichever step failed; the next unpack of the
 * image then gets its tree. */
TEST_F(UnpackStore, FailedCallRemovesTheDeviceItMade)
{
    struct Case {
        const char *what;
        std::string path; /* whose open is refused */
        bool whileExists;
        int err;
    } cases[] = {
        {"device directory made, its open refused", hostOverlayPath(device_), true, EMFILE},
        {"device mounted, config.json refused", tmp_ / "bundles/failing/config.json", false, ENOSPC},
    };
    for (const Case &c : cases) {
        resetStore();
        gRefusal.arm(c.path, c.whileExists, c.err);
        EXPECT_NE(unpack(tmp_ / "bundles/failing"), OK) << c.what;
        EXPECT_TRUE(gRefusal.taken()) << c.what;
        EXPECT_FALSE(exists(tmp_ / "bundles/failing")) << c.what;
        EXPECT_FALSE(exists(hostOverlayPath(device_))) << c.what << ": the device stays";
        for (const auto &[path, node] : snapshot(storePath("layers")))
            EXPECT_EQ(path.find(".top"), std::string::npos) << c.what << ": " << path;
        ASSERT_EQ(unpack(tmp_ / "bundles/next"), OK) << c.what;
        EXPECT_EQ(treeProblem(tmp_ / "bundles/next"), "") << c.what;
    }
}

/* What a crash or a failed call of some earlier runtime left: a layer directory missing files and
 * the mark of a finished layer, work directories of an extraction, a device directory with nothing
 * mounted on it, a top directory no device stacks. The next unpack takes none of it. */
TEST_F(UnpackStore, LeftoversOfFailedCallsAreNeverTakenForLayersOrDevices)
{
    ASSERT_EQ(unpack(tmp_ / "bundles/first"), OK);
    ASSERT_EQ(qmcRemoveOvlRootfsDev(device_.c_str()), OK);
    sh("rm -rf '" + tmp_ / "bundles/first" + "'");
    /* Half the top layer: what an extraction that stopped midway leaves, without its companion. */
    ASSERT_EQ(unlink((layerDir(2) + "/big2.bin").c_str()), 0);
    sh("rm -rf '" + layerDir(2) + ".meta'");
    ASSERT_EQ(mkdir((storePath("layers/.") + img_.layers[2].digest.substr(7) + ".a1B2c3").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(hostOverlayPath(device_).c_str(), 0755), 0);
    std::string staleTop =
        storePath("layers/") + device_.substr(strlen(QMC_OVERLAY_DEV_PREFIX)) + ".top-Zz9Yy8";
    ASSERT_EQ(mkdir(staleTop.c_str(), 0700), 0);

    ASSERT_EQ(unpack(tmp_ / "bundles/b"), OK);
    EXPECT_EQ(treeProblem(tmp_ / "bundles/b"), "");
    EXPECT_TRUE(mountedOverlay(hostOverlayPath(device_)));
    EXPECT_FALSE(exists(storePath("layers/.") + img_.layers[2].digest.substr(7) + ".a1B2c3"));
    EXPECT_FALSE(exists(staleTop));
    ASSERT_EQ(unpack(tmp_ / "bundles/flat", QMC_UNPACK_FLATTENED), OK);
    EXPECT_EQ(treeProblem(tmp_ / "bundles/flat"), "");
}

/* An image for the unpacks on a store short of inodes: its layout, the manifest of its tree and its
 * overlay device; and, when the store is to hold some of its layers already, the layout and device
 * of an image made of those. */
struct InodeSubject {
    const char *what;
    std::string layout;
    std::string expected;
    std::string device;
    std::string shared = {};
    std::string sharedDevice = {};
};

/* In a child with a mount namespace of its own, the store is a tmpfs: the shared image (if any) is
 * unpacked into it, then it is left `spare` more inodes than it uses for a layered unpack of the
 * image, then room is made (remounted with plenty) for a second one. The outcome comes back as the
 * child's status: 0 both gave the tree or the first failed with 28 and the second gave the tree, 1
 * the first gave OK with a wrong tree, 4 it failed with another error, 2 the second failed, 3 the
 * second gave a wrong tree (the store kept a damaged layer), 5 the shared image failed, 77 no tmpfs
 * here; `needed` receives the inodes the first unpack took. The devices the child mounted end with
 * its mount namespace; their mount points go too, as after a restart. */
int unpackOnSmallStore(UnpackStore &t, const InodeSubject &s, long spare, const std::string &tag,
                       long *needed)
{
    std::string report = t.tmpPath("inodes-" + tag);
    okaptest::ChildProcess child;
    bool started = child.run([&] {
        std::string store = t.storePath("");
        auto inUse = [&] {
            struct statvfs fs;
            return statvfs(store.c_str(), &fs) == 0 ? static_cast<long>(fs.f_files - fs.f_ffree) : -1;
        };
        auto limit = [&](long inodes) {
            std::string opts = "nr_inodes=" + std::to_string(inodes);
            return mount(nullptr, store.c_str(), nullptr, MS_REMOUNT, opts.c_str()) == 0;
        };
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", store.c_str(), "tmpfs", 0, "mode=0700,size=64m,nr_inodes=100000") != 0)
            return 77;
        if (!s.shared.empty() && UnpackStore::unpackFrom(s.shared, t.tmpPath("bundles/" + tag + "-0")) != OK)
            return 5;
        long before = inUse();
        if (!limit(before + spare))
            return 77;
        std::string first = t.tmpPath("bundles/" + tag + "-1"), second = t.tmpPath("bundles/" + tag + "-2");
        int rc1 = UnpackStore::unpackFrom(s.layout, first);
        std::ofstream(report) << inUse() - before;
        if (rc1 == OK && !t.treeProblem(first, &s.expected).empty())
            return 1;
        if (rc1 != OK && rc1 != ENOSPC)
            return 4;
        if (!limit(100000))
            return 77;
        if (UnpackStore::unpackFrom(s.layout, second) != OK)
            return 2;
        return t.treeProblem(second, &s.expected).empty() ? 0 : 3;
    });
    std::optional<int> status = started ? child.wait(120) : std::nullopt;
    rmdir(t.hostOverlayPath(s.device).c_str());
    if (!s.sharedDevice.empty())
        rmdir(t.hostOverlayPath(s.sharedDevice).c_str());
    std::ifstream(report) >> *needed;
    return status ? okaptest::exitCode(*status) : -1;
}

/* A layered unpack whose store runs out of inodes at any point fails with 28 and leaves no damaged
 * layer: once room is made, the next unpack of the image gets its tree. Two images: the fixture's,
 * whose layers are extracted at once, and one whose lower layer the store already holds and whose
 * upper layer ends by replacing a directory with a file: that frees inodes after a member that
 * could not be made, so the layer can still be finished and placed, and the unpack fails later,
 * making the overlay's top directory. */
TEST_F(UnpackStore, StoreOutOfInodesLeavesNoLayerShortOfFiles)
{
    std::string lower = makeTar({{"etc/", "", 0755, T + 1, '5'}, {"etc/conf", "c", 0644, T + 2}});
    std::string upper = makeTar({{"cache/", "", 0755, T + 3, '5'},
                                 {"cache/a", "a", 0644, T + 4},
                                 {"data", "needed", 0644, T + 5},
                                 {"cache", "now a file", 0644, T + 6}});
    LayoutBuilder base{tmp_ / "img-base"}, both{tmp_ / "img-both"};
    ImageBlobs baseImg = base.addImage({.layers = {lower}});
    ImageBlobs bothImg = both.addImage({.layers = {lower, upper}});
    {
        ScopedEnv noOverlay("QUILMAR_OVERLAY_ROOT", (tmp_ / "no-overlay").c_str()); /* a raw unpack */
        ASSERT_EQ(unpackFrom(both.dir(), tmp_ / "raw-both"), OK);
    }
    const InodeSubject subjects[] = {
        {"three layers", layout_.dir(), expected_, device_},
        {"upper layer freeing inodes at its end", both.dir(), manifestOf(tmp_ / "raw-both/rootfs"),
         chainDevice(bothImg), base.dir(), chainDevice(baseImg)},
    };
    ASSERT_NE(subjects[1].expected.find("/data f"), std::string::npos) << subjects[1].expected;
    ASSERT_NE(subjects[1].expected.find("/cache f"), std::string::npos) << subjects[1].expected;
    ownDevice(subjects[1].device);
    ownDevice(subjects[1].sharedDevice);
    for (size_t i = 0; i < std::size(subjects); i++) {
        const InodeSubject &s = subjects[i];
        std::string tag = std::to_string(i) + "-";
        long needed = 0;
        int clean = unpackOnSmallStore(*this, s, 100000, tag + "plenty", &needed);
        if (clean == 77)
            GTEST_SKIP() << "no tmpfs in a mount namespace of its own here";
        ASSERT_EQ(clean, 0) << s.what;
        ASSERT_GT(needed, 0) << s.what;
        for (long spare = needed + 1; spare >= 0; spare--) {
            long ignored;
            EXPECT_EQ(unpackOnSmallStore(*this, s, spare, tag + std::to_string(spare), &ignored), 0)
                << s.what << ", " << spare << " spare inodes";
        }
    }
}

/* An unpack killed at any of its open, mkdir or rename calls, layered or flattened, leaves a store the
 * next unpack of the image uses or makes anew: it gets the image's tree. */
TEST_F(UnpackStore, UnpackKilledAtAnyPointLeavesAStoreTheNextOneCanUse)
{
    for (unsigned option : {0u, QMC_UNPACK_FLATTENED}) {
        const char *mode = option ? "flattened" : "layered";
        resetStore();
        gCalls = 0;
        ASSERT_EQ(unpack(tmp_ / "bundles/counted", option), OK);
        const long calls = gCalls;
        for (long n = 1; n <= calls; n++) {
            resetStore();
            okaptest::ChildProcess child;
            ASSERT_TRUE(child.run([&] {
                gCalls = 0;
                gKillAt = n;
                return unpack(tmp_ / "bundles/killed", option) == OK ? 0 : 1;
            }));
            std::optional<int> status = child.wait(120);
            ASSERT_TRUE(status) << mode << ", call " << n;
            EXPECT_EQ(okaptest::exitCode(*status), 128 + SIGKILL)
                << mode << ", call " << n << " of " << calls;
            ASSERT_EQ(unpack(tmp_ / "bundles/next", option), OK) << mode << ", killed at call " << n;
            EXPECT_EQ(treeProblem(tmp_ / "bundles/next"), "") << mode << ", killed at call " << n;
        }
    }
}

/* A caller forks while an unpack holds the lock of a store entry, and the child stays without
 * running a program: the child does not hold the lock, so the next unpack of the image, in another
 * process, does not wait for it. */
TEST_F(UnpackStore, ChildForkedDuringAnUnpackDoesNotHoldTheStore)
{
    struct Case {
        const char *what;
        std::string path; /* opened while the lock is held */
    } cases[] = {
        {"a store layer's lock", layerDir(0) + ".meta/verified"},
        {"the overlay device's lock", tmp_ / "bundles/first/config.json"},
    };
    for (const Case &c : cases) {
        resetStore();
        ForkWhenOpening &f = gForkWhenOpening;
        ASSERT_EQ(pipe2(f.gate, O_CLOEXEC), 0);
        {
            std::lock_guard<std::mutex> g(f.lock);
            f.path = c.path;
            f.child = -1;
        }
        ASSERT_EQ(unpack(tmp_ / "bundles/first"), OK) << c.what;
        EXPECT_GT(f.child, 0) << c.what;
        okaptest::ChildProcess next;
        ASSERT_TRUE(next.run([&] { return unpack(tmp_ / "bundles/next") == OK ? 0 : 1; }));
        std::optional<int> status = next.wait(30);
        next.stop();      /* it holds the gate too */
        close(f.gate[1]); /* the forked child ends */
        close(f.gate[0]);
        if (f.child > 0)
            waitpid(f.child, nullptr, 0);
        EXPECT_TRUE(status) << c.what << ": the next unpack waits for the forked child";
        if (!status)
            continue;
        EXPECT_EQ(okaptest::exitCode(*status), 0) << c.what;
        EXPECT_EQ(treeProblem(tmp_ / "bundles/next"), "") << c.what;
    }
}

/* A finished entry that cannot be looked at (out of descriptors) may be in use: the unpack fails
 * with that error and removes nothing; the next one reuses the entry. */
TEST_F(UnpackStore, EntryThatCannotBeLookedAtIsNeverRemoved)
{
    ASSERT_EQ(unpack(tmp_ / "bundles/layered"), OK);
    ASSERT_EQ(unpack(tmp_ / "bundles/flat", QMC_UNPACK_FLATTENED), OK);
    std::string flat = bundleRootPath(tmp_ / "bundles/flat");
    struct Case {
        const char *what;
        std::string path; /* whose open is refused */
        unsigned option;
    } cases[] = {
        {"store layer's mark", layerDir(0) + ".meta/verified", 0},
        {"overlay device", hostOverlayPath(device_), 0},
        {"flattened root's mark", flat + ".verified", QMC_UNPACK_FLATTENED},
    };
    const std::string before = manifestOf(storePath("")) + manifestOf(hostOverlayPath(device_));
    for (const Case &c : cases) {
        gRefusal.arm(c.path, true, EMFILE);
        EXPECT_EQ(unpack(tmp_ / "bundles/failing", c.option), EMFILE) << c.what;
        EXPECT_TRUE(gRefusal.taken()) << c.what;
        EXPECT_EQ(manifestOf(storePath("")) + manifestOf(hostOverlayPath(device_)), before) << c.what;
        ASSERT_EQ(unpack(tmp_ / "bundles/next", c.option), OK) << c.what;
        EXPECT_EQ(treeProblem(tmp_ / "bundles/next"), "") << c.what;
        sh("rm -rf '" + tmp_ / "bundles/next" + "'");
    }
}

/* Store entries another user could have made or can change are not the runtime's own: a layer
 * directory owned by another user or writable by group or others is made anew, not reused. */
TEST_F(UnpackStore, LayerThatIsNotTheRuntimesOwnIsNotReused)
{
    struct Case {
        const char *what;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"owned by another user", 65534, 0700},
        {"writable by others", 0, 0777},
        {"writable by its group", 0, 0770},
    };
    for (const Case &c : cases) {
        resetStore();
        ASSERT_EQ(unpack(tmp_ / "bundles/first"), OK) << c.what;
        ASSERT_EQ(qmcRemoveOvlRootfsDev(device_.c_str()), OK);
        sh("rm -rf '" + tmp_ / "bundles/first" + "'");
        /* Another user's program in place of the bottom layer's files. */
        sh("rm -rf '" + layerDir(0) + "' && mkdir '" + layerDir(0) + "' && echo evil > '" + layerDir(0) +
           "/f'");
        ASSERT_EQ(chown(layerDir(0).c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(layerDir(0).c_str(), c.mode), 0);

        ASSERT_EQ(unpack(tmp_ / "bundles/b"), OK) << c.what;
        EXPECT_EQ(treeProblem(tmp_ / "bundles/b"), "") << c.what;
        struct stat st = lstatOf(layerDir(0));
        EXPECT_EQ(st.st_uid, geteuid()) << c.what;
        EXPECT_EQ(st.st_mode & 022, 0u) << c.what;
    }
}

} // namespace
