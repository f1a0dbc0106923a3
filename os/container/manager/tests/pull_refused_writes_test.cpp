/* Pulls with one write refused: each fwrite and write call of a pull (the downloads, the layout
 * files, the JSON writer's own calls inside its library) is refused in turn, as a full or failing
 * disk would refuse it. A pull either fails and keeps the image pulled before, or succeeds with a
 * layout whose every file is whole; never OK with a file that is not what it should be. The refusals
 * come from this program's own fwrite and write, which take the place of the C library's for every
 * caller in the process while a pull runs. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "pull_support.h"

namespace
{

/* Calls seen while armed, and which one to refuse (-1: none). */
std::atomic<bool> gArmed{false};
std::atomic<long> gCalls{0};
std::atomic<long> gRefuseAt{-1};
std::atomic<bool> gRefused{false};

/* True when this call is the one to refuse. */
bool refuseThisCall()
{
    if (!gArmed)
        return false;
    if (gCalls++ != gRefuseAt)
        return false;
    gRefused = true;
    return true;
}

void arm(long at)
{
    gCalls = 0;
    gRefused = false;
    gRefuseAt = at;
    gArmed = true;
}

} // namespace

extern "C" size_t fwrite(const void *p, size_t size, size_t n, FILE *f)
{
    using Fwrite = size_t (*)(const void *, size_t, size_t, FILE *);
    static const Fwrite next = reinterpret_cast<Fwrite>(dlsym(RTLD_NEXT, "fwrite"));
    if (refuseThisCall()) {
        errno = ENOSPC;
        return 0;
    }
    return next(p, size, n, f);
}

extern "C" ssize_t write(int fd, const void *p, size_t n)
{
    using Write = ssize_t (*)(int, const void *, size_t);
    static const Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    if (refuseThisCall()) {
        errno = ENOSPC;
        return -1;
    }
    return next(fd, p, n);
}

namespace
{

TEST(RefusedWrites, PullFailsOrStoresWholeFilesAndKeepsTheImageBefore)
{
    pulltest::TempDir outside;
    ASSERT_EQ(chdir(outside.path().c_str()), 0);
    pulltest::Layout lay;
    ASSERT_TRUE(lay.ok() && lay.image("q", "quilmar", "amd64") &&
                lay.image("p", "quilmar", "amd64", "other\n"))
        << lay.error();
    pulltest::FakeRegistry fake(lay, {"team/app:before=p", "team/app:new=q"});
    ASSERT_TRUE(fake.ok()) << fake.error();
    pulltest::Store store;
    auto pullTag = [&](const std::string &tag) {
        pulltest::Ctx ctx(fake.host() + "/team/app:" + tag);
        qmcRegistryCtxSecureSet(ctx.get(), FALSE);
        return pulltest::pull(ctx.get());
    };
    ASSERT_EQ(pullTag("before").status, OK);
    const std::string before = pulltest::readFile(store / "app/index.json");

    long failed = 0;
    for (long at = 0;; at++) {
        arm(at);
        pulltest::PullResult r = pullTag("new");
        gArmed = false;
        std::string what = "write " + std::to_string(at) + " refused";
        std::string out;
        EXPECT_TRUE(pulltest::layoutCheck(store / "app", &out)) << what << ": " << out << "\n" << r.output;
        EXPECT_EQ(store.entries(), std::vector<std::string>{"app"}) << what;
        if (r.status != OK) {
            failed++;
            EXPECT_EQ(pulltest::readFile(store / "app/index.json"), before) << what;
        } else if (pulltest::readFile(store / "app/index.json") != before) {
            /* A pull that succeeded replaced the image: back to the one before for the next round. */
            ASSERT_EQ(pullTag("before").status, OK);
        }
        if (!gRefused)
            break;
        ASSERT_LT(at, 10000) << "a pull that never ends its writes";
    }
    EXPECT_GT(failed, 0);
    ASSERT_EQ(chdir("/"), 0);
}

} // namespace
