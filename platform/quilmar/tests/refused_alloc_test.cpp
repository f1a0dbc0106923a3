/* The C interface when memory runs out: operator new refuses a chosen allocation (the
 * program links the refusing operator new), and each call of the layer that allocates
 * meets a refusal at every one of its allocations in turn. No exception may escape; the call either
 * fails with 12 or gets by, and leaves nothing behind: no descriptor, child process or mount, no
 * device directory, and no namespace left half set up. The namespace calls that look at processes
 * must allocate nothing, so that a container is killed and deleted also when memory runs out. Runs in
 * a private mount namespace; the namespace cases skip where the kernel refuses new namespaces. */
#include "probe_fixture.h"

#include "okaptest/refused_new.h"
#include "okaptest/wait_for.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* One call of the layer. prepare and undo run without refusals: prepare sets up what the call needs,
 * undo takes away what a successful call made (and checks what a failed one left) so that every run
 * starts alike. call says whether the call succeeded. */
struct Case {
    const char *what;
    std::function<void()> prepare;
    std::function<bool()> call;
    std::function<void(bool ok)> undo;
    bool allocates; /* false: the call must make no allocation at all */
};

int openFds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n;
}

/* Runs c with its first allocation refused, then its second, and so on until a run meets no
 * refusal. */
void refuseEachAllocation(const Case &c)
{
    int runs = 0;
    for (long allowed = 0; allowed < 10000; allowed++) {
        int fds = openFds();
        size_t kids = probe::children().size();
        std::string mountsBefore = probe::mounts();
        if (c.prepare)
            c.prepare();
        errnoSet(0);
        okaptest::refuseAllocation(allowed);
        bool ok = false, thrown = false;
        try {
            ok = c.call();
        } catch (...) {
            thrown = true;
        }
        int err = errnoGet();
        long refused = okaptest::allowAllocations();
        c.undo(ok);
        std::string at = std::string(c.what) + ", allocation " + std::to_string(allowed) + " refused";
        EXPECT_FALSE(thrown) << at << ": an exception escaped";
        /* a holder that waited for its processes to be reaped is reaped by a thread of its own */
        okaptest::waitFor([&] { return openFds() == fds && probe::children().size() == kids; }, 10);
        EXPECT_EQ(openFds(), fds) << at << ": descriptors left";
        EXPECT_EQ(probe::children().size(), kids) << at << ": a child process left";
        EXPECT_EQ(probe::mountsAddedSince(mountsBefore), std::vector<std::string>{})
            << at << ": a mount left";
        if (refused == 0) {
            EXPECT_TRUE(ok) << c.what << " fails without a refusal: " << strerror(err);
            if (c.allocates) {
                EXPECT_GT(runs, 0) << c.what << " made no allocation to refuse";
            } else {
                EXPECT_EQ(runs, 0) << c.what << " allocates";
            }
            return;
        }
        runs++;
        if (!ok && !thrown) {
            EXPECT_EQ(err, ENOMEM) << at;
        }
        if (thrown || ::testing::Test::HasFailure())
            return;
    }
    ADD_FAILURE() << c.what << ": never ran without a refusal";
}

std::string gNoNamespaces;

class RefusedAllocation : public probe::Scratch {
protected:
    static void SetUpTestSuite()
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            gNoNamespaces = std::string("no private mount namespace here: ") + strerror(errno);
            return;
        }
        int id = qmnsCreate(QL_NS_DEFAULT);
        if (id < 0)
            gNoNamespaces =
                std::string("the kernel refuses new pid and mount namespaces: ") + strerror(errno);
        else
            qmnsDelete(id);
    }

    void SetUp() override
    {
        Scratch::SetUp();
        ASSERT_EQ(mkdirp(path("ovl/c1/bin").c_str(), 0755), OK);
        ASSERT_EQ(mkdirp(path("ovl/c1/mnt").c_str(), 0755), OK);
        for (const char *d : {"l1", "l2", "src"})
            ASSERT_EQ(mkdirp(path(d).c_str(), 0755), OK);
        writeFile(path("l1/f"), "top");
        writeFile(path("doc.json"), R"({"a":[1,2,{"b":"c"}],"d":"e"})");
        setenv(QL_OVERLAY_ROOT_ENV, path("ovl").c_str(), 1);
    }

    void TearDown() override
    {
        unsetenv(QL_OVERLAY_ROOT_ENV);
        Scratch::TearDown();
    }

    /* A tree of files and nested directories at rel. */
    void makeTree(const std::string &rel)
    {
        ASSERT_EQ(mkdirp(path(rel + "/a/b/c").c_str(), 0755), OK);
        ASSERT_EQ(mkdirp(path(rel + "/d").c_str(), 0755), OK);
        for (const char *f : {"/a/f", "/a/b/g", "/a/b/c/h", "/d/i", "/j"})
            writeFile(path(rel + f), "x");
    }

    /* Skips the test unless overlay devices can be mounted here. */
    void needOverlayMounts()
    {
        if (!gNoNamespaces.empty())
            GTEST_SKIP() << gNoNamespaces;
        int fd = qlOpen("/overlay/probe", O_RDONLY | O_CREAT | O_EXCL, 0755);
        ASSERT_GE(fd, 0) << strerror(errno);
        OVL_DIRS od{lower, 2};
        int r = qlIoctl(fd, QL_OVL_CREATE, reinterpret_cast<intptr_t>(&od));
        int err = errno;
        if (r == 0) {
            EXPECT_EQ(qlIoctl(fd, QL_OVL_REMOVE, 0), 0);
        } else {
            rmdir(path("ovl/probe").c_str());
        }
        qlClose(fd);
        if (r != 0)
            GTEST_SKIP() << "overlay mounts refused here: " << strerror(err);
    }

    std::string l1 = path("l1"), l2 = path("l2");
    char *lower[2] = {l1.data(), l2.data()};
};

TEST_F(RefusedAllocation, OverlayDeviceCallsFailWith12AndLeaveNothing)
{
    needOverlayMounts();
    if (IsSkipped() || HasFatalFailure())
        return;
    int fd = -1;
    std::string devPath = path("ovl/dev");
    OVL_DIRS dirs{lower, 2};
    auto noDevice = [&] { EXPECT_NE(access(devPath.c_str(), F_OK), 0) << "the device directory was left"; };
    const Case cases[] = {
        {"qlOpen of a new overlay device", nullptr,
         [&] { return (fd = qlOpen("/overlay/dev", O_RDONLY | O_CREAT | O_EXCL, 0755)) >= 0; },
         [&](bool ok) {
             if (ok) {
                 qlClose(fd);
                 rmdir(devPath.c_str());
             }
             noDevice();
         },
         true},
        {"qlIoctl mounting an overlay device",
         [&] { fd = qlOpen("/overlay/dev", O_RDONLY | O_CREAT | O_EXCL, 0755); },
         [&] { return qlIoctl(fd, QL_OVL_CREATE, reinterpret_cast<intptr_t>(&dirs)) == 0; },
         [&](bool ok) {
             if (ok) {
                 EXPECT_EQ(qlIoctl(fd, QL_OVL_REMOVE, 0), 0) << strerror(errno);
             } else {
                 rmdir(devPath.c_str());
             }
             qlClose(fd);
             noDevice();
         },
         true},
    };
    for (const Case &c : cases)
        refuseEachAllocation(c);
}

TEST_F(RefusedAllocation, FileCallsFailWith12AndLeaveNothing)
{
    int dirFd = -1;
    pid_t pid = -1;
    cJSON *json = nullptr;
    std::string mkdirTop = path("m"), mkdirPath = mkdirTop + "/a/b", tree = path("t"), doc = path("doc.json");
    /* longer than a string holds without an allocation */
    const char *program = "/usr/bin/../../usr/bin/true";
    const Case cases[] = {
        {"mkdirp", nullptr, [&] { return mkdirp(mkdirPath.c_str(), 0700) == OK; },
         [&](bool) { xdeleteSilent(mkdirTop.c_str()); }, true},
        {"xdeleteSilent of a tree", [&] { makeTree("t"); }, [&] { return xdeleteSilent(tree.c_str()) == OK; },
         [&](bool ok) {
             if (!ok) {
                 EXPECT_EQ(xdeleteSilent(tree.c_str()), OK);
             }
             EXPECT_NE(access(tree.c_str(), F_OK), 0);
         },
         false /* tree removal needs no memory at all */},
        {"xdeleteAt of a tree",
         [&] {
             makeTree("t");
             dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         },
         [&] { return xdeleteAt(dirFd, "t") == OK; },
         [&](bool ok) {
             if (!ok) {
                 EXPECT_EQ(xdeleteAt(dirFd, "t"), OK);
             }
             close(dirFd);
         },
         false},
        {"cJSON_load_from_file", nullptr,
         [&] { return (json = cJSON_load_from_file(doc.c_str())) != nullptr; },
         [&](bool) { cJSON_Delete(json); }, true},
        {"qlPosixSpawn", nullptr,
         [&] {
             char *argv[] = {const_cast<char *>("true"), nullptr};
             return qlPosixSpawn(&pid, program, nullptr, argv, nullptr) == 0;
         },
         [&](bool ok) {
             if (ok) {
                 EXPECT_TRUE(probe::waitWithin(pid, nullptr));
             }
         },
         true},
    };
    for (const Case &c : cases)
        refuseEachAllocation(c);
}

class RefusedAllocationNs : public RefusedAllocation {
protected:
    void SetUp() override
    {
        if (!gNoNamespaces.empty())
            GTEST_SKIP() << gNoNamespaces;
        RefusedAllocation::SetUp();
        std::string why;
        std::string built = probe::build(&why);
        ASSERT_FALSE(built.empty()) << why;
        ASSERT_EQ(system(("cp '" + built + "' '" + path("ovl/c1/bin/probe") + "'").c_str()), 0);
    }

    /* A namespace with its root, or none (the test has failed then). */
    int makeNs(bool withRoot = true)
    {
        int id = qmnsCreate(QL_NS_DEFAULT);
        EXPECT_GT(id, 1) << strerror(errno);
        if (id > 1 && withRoot) {
            EXPECT_EQ(qmnsRootfsCreate(id, kRoot, "c1"), OK) << strerror(errno);
        }
        return id;
    }

    /* Ends the namespace and reaps pid when it is one (a process spawned into it). */
    static void endNs(int id, pid_t pid = -1)
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            EXPECT_TRUE(probe::waitWithin(pid, nullptr));
        }
        EXPECT_EQ(qmnsDelete(id), OK) << strerror(errno);
    }

    /* Spawns the probe into namespace id to wait for a signal: 0 with *pid set, or the error
     * number. Allocates nothing of its own, so it can be the call under refusals. */
    static int spawnSleeper(int id, pid_t *pid)
    {
        qlPosixSpawnattr_t attr;
        qlPosixSpawnattrInit(&attr);
        qlPosixSpawnattrSetns(&attr, id);
        char *argv[] = {const_cast<char *>("probe"), const_cast<char *>("sleep"), nullptr};
        return qlPosixSpawn(pid, kProgram, &attr, argv, nullptr);
    }

    static pid_t sleeper(int id)
    {
        pid_t pid = -1;
        EXPECT_EQ(spawnSleeper(id, &pid), 0) << strerror(errno);
        return pid;
    }

    /* The mounts the holder of id sees. */
    static std::string nsMounts(int id)
    {
        return probe::readFile("/proc/" + std::to_string(id) + "/mountinfo");
    }

    static constexpr const char *kRoot = "/overlay/c1";
    static constexpr const char *kProgram = "/overlay/c1/bin/probe";
};

TEST_F(RefusedAllocationNs, NamespaceCallsFailWith12AndLeaveNothing)
{
    int id = -1;
    pid_t pid = -1;
    std::string mounts;
    std::string src = path("src");
    const char *const ro[] = {"bind", "ro", nullptr};
    auto mountData = [&] { return qmnsMount(id, kRoot, src.c_str(), "/mnt", nullptr, ro); };
    /* A namespace with a live process in it, for the calls that look at its processes. */
    auto nsWithSleeper = [&] {
        id = makeNs();
        pid = sleeper(id);
    };
    const Case cases[] = {
        {"qmnsCreate", nullptr, [&] { return (id = qmnsCreate(QL_NS_DEFAULT)) > 1; },
         [&](bool ok) {
             if (ok)
                 endNs(id);
         },
         true},
        {"qmnsRootfsCreate", [&] { id = makeNs(false); },
         [&] { return qmnsRootfsCreate(id, kRoot, "c1") == OK; },
         [&](bool ok) {
             if (!ok) {
                 EXPECT_EQ(qmnsRootfsCreate(id, kRoot, "c1"), OK)
                     << "a refused root was half set: " << strerror(errno);
             }
             endNs(id);
         },
         true},
        {"qmnsRootfsDestroy", [&] { id = makeNs(); },
         [&] { return qmnsRootfsDestroy(id, kRoot, "c1") == OK; }, [&](bool) { endNs(id); }, true},
        {"qmnsMount",
         [&] {
             id = makeNs();
             mounts = nsMounts(id);
         },
         [&] { return mountData() == OK; },
         [&](bool ok) {
             if (ok) {
                 EXPECT_EQ(qmnsUmount(id, kRoot, nullptr, "/mnt", nullptr, nullptr), OK) << strerror(errno);
             }
             EXPECT_EQ(nsMounts(id), mounts) << "a refused mount was left";
             endNs(id);
         },
         true},
        {"qmnsUmount",
         [&] {
             id = makeNs();
             mounts = nsMounts(id);
             EXPECT_EQ(mountData(), OK) << strerror(errno);
         },
         [&] { return qmnsUmount(id, kRoot, nullptr, "/mnt", nullptr, nullptr) == OK; },
         [&](bool ok) {
             if (!ok) {
                 EXPECT_EQ(qmnsUmount(id, kRoot, nullptr, "/mnt", nullptr, nullptr), OK) << strerror(errno);
             }
             EXPECT_EQ(nsMounts(id), mounts);
             endNs(id);
         },
         true},
        {"qlPosixSpawn into a namespace", [&] { id = makeNs(); }, [&] { return spawnSleeper(id, &pid) == 0; },
         [&](bool ok) { endNs(id, ok ? pid : -1); }, true},
        {"qmnsKill",
         nsWithSleeper,
         [&] { return qmnsKill(id, QL_SIGKILL) == OK; }, [&](bool) { endNs(id, pid); }, false},
        {"qmnsInUse",
         nsWithSleeper,
         [&] {
             BOOL inUse = FALSE;
             return qmnsInUse(id, &inUse) == OK && inUse == TRUE;
         },
         [&](bool) { endNs(id, pid); }, false},
        {"qmnsPidIn",
         nsWithSleeper,
         [&] {
             BOOL in = FALSE;
             return qmnsPidIn(id, pid, &in) == OK && in == TRUE;
         },
         [&](bool) { endNs(id, pid); }, false},
        {"qmnsPidKill",
         nsWithSleeper,
         [&] { return qmnsPidKill(id, pid, QL_SIGKILL) == OK; }, [&](bool) { endNs(id, pid); }, false},
        {"qmnsDelete",
         nsWithSleeper,
         [&] { return qmnsDelete(id) == OK; },
         [&](bool ok) {
             if (!ok) {
                 EXPECT_EQ(qmnsDelete(id), OK);
             }
             EXPECT_TRUE(probe::waitWithin(pid, nullptr));
         },
         false},
    };
    for (const Case &c : cases)
        refuseEachAllocation(c);
}

} // namespace
