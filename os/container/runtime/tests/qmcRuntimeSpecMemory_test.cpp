/* The "config.json" reader when memory runs out: every allocation of the reader, refused in turn,
 * fails the whole read with 12 and leaves no block behind, whatever member it was for, so a member
 * that could not be read for want of memory is never taken for one that is absent. The program is
 * linked with --wrap for malloc, calloc and free, so the library's own calls pass through the
 * counters below (the JSON parser's, in its shared library, do not). */
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "fs_fixture.h"
#include "qmcRuntimeSpec.h"

extern "C" {
void *__real_malloc(size_t n);
void *__real_calloc(size_t n, size_t size);
void __real_free(void *p);
void *__wrap_malloc(size_t n);
void *__wrap_calloc(size_t n, size_t size);
void __wrap_free(void *p);
}

namespace {

/* While armed: allocation number refuseAt (from 0) is refused, the others are counted and each
 * block handed out is kept in live until it is freed. */
struct Watch {
    bool armed = false;
    long seen = 0;
    long refuseAt = -1;
    bool refused = false;
    void *live[256] = {};
    int liveCount = 0;
    bool overflow = false;
};

Watch gWatch;

/* Counts an allocation; false when this one is to be refused. */
bool allowed()
{
    if (!gWatch.armed)
        return true;
    if (gWatch.seen++ != gWatch.refuseAt)
        return true;
    gWatch.refused = true;
    return false;
}

void *tracked(void *p)
{
    if (!gWatch.armed || p == nullptr)
        return p;
    if (gWatch.liveCount == static_cast<int>(std::size(gWatch.live)))
        gWatch.overflow = true;
    else
        gWatch.live[gWatch.liveCount++] = p;
    return p;
}

void untracked(void *p)
{
    for (int i = 0; i < gWatch.liveCount; i++) {
        if (gWatch.live[i] == p) {
            gWatch.live[i] = gWatch.live[--gWatch.liveCount];
            return;
        }
    }
}

} // namespace

extern "C" void *__wrap_malloc(size_t n)
{
    if (!allowed()) {
        errno = ENOMEM;
        return nullptr;
    }
    return tracked(__real_malloc(n));
}

extern "C" void *__wrap_calloc(size_t n, size_t size)
{
    if (!allowed()) {
        errno = ENOMEM;
        return nullptr;
    }
    return tracked(__real_calloc(n, size));
}

extern "C" void __wrap_free(void *p)
{
    untracked(p);
    __real_free(p);
}

using namespace qmctest;

namespace {

/* One read with allocation refuseAt refused (-1: none). */
struct Read {
    runtimeSpecConfig *config;
    int err;
    bool refused;
};

Read readWithRefusal(const std::string &path, long refuseAt)
{
    gWatch = Watch{};
    gWatch.refuseAt = refuseAt;
    gWatch.armed = true;
    errnoSet(0);
    Read r{qmcInitializeRuntimeSpec(path.c_str()), errnoGet(), gWatch.refused};
    gWatch.armed = false;
    return r;
}

/* Frees a configuration read under watch, untracking its blocks on the way. */
void destroyWatched(runtimeSpecConfig *config)
{
    gWatch.armed = false;
    qmcDestroyRuntimeSpec(config);
}

struct Members {
    bool root, annotations, mounts, hooks;
    bool operator==(const Members &) const = default;
};

Members membersOf(const runtimeSpecConfig *c)
{
    bool hooks = false;
    for (const runtimeSpecConfigHook *h : c->hooks)
        hooks = hooks || h != nullptr;
    return {c->root != nullptr, c->annotations != nullptr, c->mounts != nullptr, hooks};
}

std::ostream &operator<<(std::ostream &os, const Members &m)
{
    return os << "root " << m.root << ", annotations " << m.annotations << ", mounts " << m.mounts << ", hooks "
              << m.hooks;
}

TEST(RuntimeSpecMemory, EachRefusedAllocationFailsTheReadWith12AndLeavesNothing)
{
    struct Case {
        const char *what;
        const char *json;
        Members members; /* what the read gives when nothing is refused */
    } cases[] = {
        {"every member",
         R"({"process":{"args":["/app","-v"],"env":["A=1"]},"root":{"path":"rootfs"},"annotations":{"a":"1","b":"2"},
             "mounts":[{"destination":"/d","options":["ro","nosuid"]},{"destination":"/t"},{"destination":"/u","options":["rw"]}],
             "hooks":{"prestart":[{"path":"/h1","args":["h1"],"env":["E=1"]},{"path":"/h2","args":["h2"]}],
                      "createRuntime":[{"args":["no-path"]}],"poststop":[{"path":"/h3","env":["F=1"]}]}})",
         {true, true, true, true}},
        {"optional members absent", R"({"process":{"args":["/app"]}})", {false, false, false, false}},
        {"optional members malformed or empty",
         R"({"process":{"args":["/app"]},"root":{"path":5},"annotations":{},"mounts":{"source":"/s"},
             "hooks":[{"path":"/h"}]})",
         {false, false, false, false}},
        {"empty lists", R"({"process":{"args":[]},"mounts":[],"hooks":{"prestart":[],"poststop":[]}})",
         {false, false, true, false}},
    };
    TempDir tmp;
    const std::string path = tmp / "config.json";
    for (const Case &c : cases) {
        writeFile(path, c.json);
        long refusals = 0;
        for (long at = 0;; at++) {
            Read r = readWithRefusal(path, at);
            if (!r.refused) {
                ASSERT_NE(r.config, nullptr) << c.what << ": errno " << r.err;
                EXPECT_EQ(membersOf(r.config), c.members) << c.what;
                destroyWatched(r.config);
                break;
            }
            refusals++;
            EXPECT_EQ(r.config, nullptr) << c.what << ": allocation " << at << " refused, read gave "
                                         << (r.config ? membersOf(r.config) : Members{});
            EXPECT_EQ(r.err, ENOMEM) << c.what << ": allocation " << at << " refused";
            destroyWatched(r.config);
            EXPECT_EQ(gWatch.liveCount, 0) << c.what << ": allocation " << at << " refused";
            EXPECT_FALSE(gWatch.overflow) << c.what;
        }
        EXPECT_GT(refusals, 0) << c.what << ": no allocation passed the wrapper";
        EXPECT_EQ(gWatch.liveCount, 0) << c.what << ": blocks left after a full read and its destruction";
    }
}

} // namespace
