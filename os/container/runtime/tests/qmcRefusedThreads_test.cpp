/* Unpacking and image inspection run in the caller's process on helper threads (layer files hashed
 * on several, layers extracted several at a time, each stream hashed on one more). With the thread
 * starts of a call refused one by one, and from one on, the call must never end the program: it
 * gives the same root file system or inspect text as without refusals, or fails with an error number
 * and leaves no bundle. The refusals come from this program's own pthread_create, which takes the
 * place of the C library's for every caller in the process (the library under test is unchanged). */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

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
constexpr long long kTime = 1600000000;

/* Three layers whose streams and files each pass the size from which they are hashed on threads of
 * their own; each leaves a file of its own and overwrites one they share. */
void writeImage(LayoutBuilder &b)
{
    ImageSpec spec;
    for (int i = 0; i < 3; i++) {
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

    /* Runs `run` once without refusals, then with each of the first thread starts refused alone and
     * with every start from it on refused; returns how many starts the run without refusals made. */
    long refuseEachStart(const char *call, const Run &run)
    {
        refuseStarts(-1, -1);
        EXPECT_EQ(run(std::string(call) + " without refusals"), 0);
        long starts = gStarts;
        for (long k = 0; k < std::min(starts, kStartsTried); k++) {
            for (bool onward : {false, true}) {
                std::string what = std::string(call) + ", thread start " + std::to_string(k) +
                                   (onward ? " and later ones" : " alone") + " refused";
                refuseStarts(k, onward ? LONG_MAX : k + 1);
                int err = run(what);
                refuseStarts(-1, -1);
                EXPECT_NE(err, -1) << what << ": failed without an error number";
            }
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
            STATUS rc = qmcUnpack(bundle.c_str(), layout_.c_str(), nullptr, 0, nullptr);
            int err = errnoGet();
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

    /* A new, empty container store for the layer directories of the next unpack. */
    void freshStore()
    {
        std::string store = tmp_ / ("store-" + std::to_string(bundles_));
        mkdir(store.c_str(), 0755);
        base_.reset();
        base_ = std::make_unique<ScopedEnv>("QMC_BASE", store.c_str());
    }

    std::string layout_;
    std::unique_ptr<Tree> reference_;
    int bundles_ = 0;
};

TEST_F(RefusedThreads, RawUnpackGivesTheSameTreeOrFailsWithoutABundle)
{
    long starts = refuseEachStart("raw unpack", unpackRun());
    EXPECT_GT(starts, 0) << "the unpack started no thread to refuse";
    ASSERT_TRUE(reference_);
    EXPECT_EQ((*reference_)["/shared"].content, "from layer 2");
}

TEST_F(RefusedThreads, LayeredUnpackGivesTheSameTreeOrFailsWithoutABundle)
{
    if (!enableOverlay())
        GTEST_SKIP() << "no overlay mounts: the layered unpack is not tried";
    freshStore();
    long starts = refuseEachStart("layered unpack", unpackRun());
    EXPECT_GT(starts, 0) << "the unpack started no thread to refuse";
    ASSERT_TRUE(reference_);
    EXPECT_EQ((*reference_)["/shared"].content, "from layer 2");
}

TEST_F(RefusedThreads, ImageInspectionGivesTheSameTextOrFails)
{
    std::string reference;
    long starts = refuseEachStart("image inspection", [&](const std::string &what) {
        errnoSet(0);
        Text text(qmcImageInfoGet(layout_.c_str()));
        if (!text)
            return errnoGet() != 0 ? errnoGet() : -1;
        if (reference.empty())
            reference = text.get();
        EXPECT_EQ(text.get(), reference) << what;
        return 0;
    });
    /* the layer files are hashed on more than the calling thread where there are cores for it */
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(starts, 0) << "the inspection started no thread to refuse";
    }
}

} // namespace
