/* Unpacking and image inspection run in the caller's process on helper threads (layer files hashed
 * on several, layers extracted several at a time, each stream hashed on one more). With the thread
 * starts of a call refused one by one, or from one on, and with allocations refused on any of its
 * threads, the call must never end the program: it gives the same root file system or inspect text
 * as without refusals, or fails with an error number and leaves no bundle. The thread refusals come
 * from this program's own pthread_create, which takes the place of the C library's for every caller
 * in the process (the library under test is unchanged); the allocation refusals from okaptest's
 * operator new. */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include "okaptest/refused_new.h"
#include "qmcRuntimeApi.h"
#include "unpack_fixture.h"

namespace {

/* Thread starts seen since the last reset, and which of them to refuse: index `from` up to, not
 * including, `until`. */
std::atomic<long> gStarts{0};
std::atomic<long> gRefuseFrom{-1};
std::atomic<long> gRefuseUntil{-1};
std::atomic<long> gRefused{0};

void refuseStarts(long from, long until)
{
    gStarts = 0;
    gRefused = 0;
    gRefuseFrom = from;
    gRefuseUntil = until;
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    long index = gStarts++;
    if (index >= gRefuseFrom && index < gRefuseUntil) {
        gRefused++;
        return EAGAIN;
    }
    return next(thread, attr, start, arg);
}

using namespace qmctest;

namespace {

constexpr long kStartsTried = 12;
constexpr long kAllocationPoints = 12;
constexpr long long kTime = 1600000000;

/* Two layers whose streams and files each pass the size from which they are hashed on threads of
 * their own; each leaves a file of its own and overwrites one they share. */
void writeImage(LayoutBuilder &b)
{
    ImageSpec spec;
    for (int i = 0; i < 2; i++) {
        std::string n = std::to_string(i);
        spec.layers.push_back(makeTar({{"d" + n + "/", "", 0755, kTime, '5'},
                                       {"d" + n + "/big", std::string((1u << 20) + 4096u * i, static_cast<char>('a' + i))},
                                       {"shared", "from layer " + n}}));
    }
    b.addImage(spec);
}

struct FreeText {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

class RefusedThreads : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        LayoutBuilder b(tmp_ / "img");
        writeImage(b);
        layout_ = b.dir();
    }

    /* One run of a call: 0 when it succeeded, else the error number it failed with (-1 for none);
     * `what` says which run it was. */
    using Run = std::function<int(const std::string &what)>;

    /* Runs `run` once without refusals, then with each of the first thread starts refused in turn
     * (alone, and from the middle one on every later one too), then with every start refused;
     * returns how many starts the run without refusals made. */
    long refuseEachStart(const char *call, const Run &run)
    {
        refuseStarts(-1, -1);
        EXPECT_EQ(run(std::string(call) + " without refusals"), 0);
        long starts = gStarts;
        long tried = std::min(starts, kStartsTried);
        struct Refusal {
            long from, until;
        };
        std::vector<Refusal> refusals;
        for (long k = 0; k < tried; k++)
            refusals.push_back({k, k + 1});
        refusals.push_back({tried / 2, LONG_MAX});
        refusals.push_back({0, LONG_MAX});
        for (const Refusal &r : refusals) {
            std::string what = std::string(call) + ", thread starts " + std::to_string(r.from) +
                               (r.until == LONG_MAX ? " on" : " alone") + " refused";
            refuseStarts(r.from, r.until);
            int err = run(what);
            refuseStarts(-1, -1);
            EXPECT_NE(err, -1) << what << ": failed without an error number";
        }
        return starts;
    }

    /* A run of qmcUnpack into a fresh bundle: the root it names must hold what the first run's did;
     * a failed run must leave no bundle. */
    Run unpackRun()
    {
        return [this](const std::string &what) {
            std::string bundle = tmp_ / ("bundle-" + std::to_string(bundles_++));
            errnoSet(0);
            arm_();
            STATUS rc = qmcUnpack(bundle.c_str(), layout_.c_str(), nullptr, 0, nullptr);
            int err = errnoGet();
            disarm_();
            if (rc != OK) {
                EXPECT_FALSE(exists(bundle)) << what << ": a failed unpack left its bundle";
                return err != 0 ? err : -1;
            }
            std::string root = unpackedRoot(bundle);
            Tree tree = snapshot(root);
            if (!reference_)
                reference_ = std::make_unique<Tree>(tree);
            EXPECT_EQ(treeDiff(*reference_, tree), "") << what;
            /* The next run builds its layers and device again. */
            if (root != bundle + "/rootfs") {
                EXPECT_EQ(qmcRemoveOvlRootfsDev(bundleRootPath(bundle).c_str()), OK) << what;
                freshStore();
            }
            return 0;
        };
    }

    /* A run of qmcImageInfoGet: the text must be the first run's. */
    Run inspectRun()
    {
        return [this](const std::string &what) {
            errnoSet(0);
            arm_();
            Text text(qmcImageInfoGet(layout_.c_str()));
            int err = errnoGet();
            disarm_();
            if (!text)
                return err != 0 ? err : -1;
            if (inspected_.empty())
                inspected_ = text.get();
            EXPECT_EQ(text.get(), inspected_) << what;
            return 0;
        };
    }

    /* A new, empty container store for the layer directories of the next unpack. */
    void freshStore()
    {
        std::string store = tmp_ / ("store-" + std::to_string(bundles_));
        mkdir(store.c_str(), 0755);
        base_.reset();
        base_ = std::make_unique<ScopedEnv>("QMC_BASE", store.c_str());
    }

    /* Refusals a test asks for around the call under test only: the test's own code allocates. */
    std::function<void()> arm_ = [] {};
    std::function<void()> disarm_ = [] {};
    std::string layout_;
    std::unique_ptr<Tree> reference_;
    std::string inspected_;
    int bundles_ = 0;
};

TEST_F(RefusedThreads, RawUnpackGivesTheSameTreeOrFailsWithoutABundle)
{
    long starts = refuseEachStart("raw unpack", unpackRun());
    EXPECT_GT(starts, 0) << "the unpack started no thread to refuse";
    ASSERT_TRUE(reference_);
    EXPECT_EQ((*reference_)["/shared"].content, "from layer 1");
}

TEST_F(RefusedThreads, LayeredUnpackGivesTheSameTreeOrFailsWithoutABundle)
{
    if (!enableOverlay())
        GTEST_SKIP() << "no overlay mounts: the layered unpack is not tried";
    freshStore();
    long starts = refuseEachStart("layered unpack", unpackRun());
    EXPECT_GT(starts, 0) << "the unpack started no thread to refuse";
    ASSERT_TRUE(reference_);
    EXPECT_EQ((*reference_)["/shared"].content, "from layer 1");
}

TEST_F(RefusedThreads, ImageInspectionGivesTheSameTextOrFails)
{
    long starts = refuseEachStart("image inspection", inspectRun());
    /* the layer files are hashed on more than the calling thread where there are cores for it */
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(starts, 0) << "the inspection started no thread to refuse";
    }
}

/* Allocations refused from some point of the call on, whichever thread makes them (those that hash
 * and extract layers included): the unpack gives the same tree, or fails with 12 and leaves no
 * bundle; the inspection gives the same text or fails with 12. The points are spread over the call. */
TEST_F(RefusedThreads, RefusedAllocationsOnAnyThreadFailTheCallWith12)
{
    struct Case {
        const char *call;
        Run run;
    } cases[] = {{"raw unpack", unpackRun()}, {"image inspection", inspectRun()}};
    long from = 0;
    long met = 0;
    for (const Case &c : cases) {
        arm_ = [] {};
        disarm_ = [] {};
        ASSERT_EQ(c.run(std::string(c.call) + " without refusals"), 0);
        arm_ = [&] { okaptest::refuseAllocation(from, true); };
        disarm_ = [&] { met = okaptest::allowAllocations(); };
        /* The allocations of the call, to within a factor of two. */
        long total = 64;
        for (from = total; c.run(std::string(c.call) + ", counting allocations") != 0 || met > 0; from = total *= 2) {
            ASSERT_LT(total, 1L << 24) << c.call << " never ran without a refusal";
        }
        for (long point = 0; point < kAllocationPoints; point++) {
            from = total * point / kAllocationPoints;
            std::string what = std::string(c.call) + ", allocations from " + std::to_string(from) + " on refused";
            int err = c.run(what);
            if (met > 0 && err != 0) {
                EXPECT_EQ(err, QMC_ENOMEM) << what;
            }
        }
    }
}

} // namespace
