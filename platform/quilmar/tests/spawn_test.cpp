/* Spawning without a namespace: the attribute setters, what the child starts with, and exec
 * failures reported to the caller. */
#include "probe_fixture.h"

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>

namespace {

// Starts a probe program through qlPosixSpawn and compares what the child found, or how it ended,
// with what the attributes asked for. The fixture builds the probe and holds one attribute set; a
// test fills attr, calls spawn(), waits for the child and then reads its report file or exit
// status. What is set in attr carries over from one spawn to the next within a test. The setter
// checks need neither fixture nor child, and the failure cases call qlPosixSpawn directly because
// they name programs other than the probe.
class Spawn : public probe::Scratch {
protected:
    void SetUp() override
    {
        Scratch::SetUp();
        std::string why;
        probePath = probe::build(&why);
        ASSERT_FALSE(probePath.empty()) << why;
        ASSERT_EQ(qlPosixSpawnattrInit(&attr), 0);
    }
    void TearDown() override
    {
        qlPosixSpawnattrDestroy(&attr);
        Scratch::TearDown();
    }
    /* Spawns the probe with args; 0 with *pid set, or the error number. */
    int spawn(std::vector<std::string> args, pid_t *pid, char *const *envp = nullptr)
    {
        // The program path goes in as argv[0]. This has to come before the pointers are collected,
        // since inserting moves the strings and would leave earlier pointers dangling. args is a
        // copy owned by this call, so the pointers hold until qlPosixSpawn returns.
        args.insert(args.begin(), probePath);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return qlPosixSpawn(pid, probePath.c_str(), &attr, argv.data(), envp);
    }
    std::string probePath;
    qlPosixSpawnattr_t attr;
};

TEST(SpawnAttributes, SettersRefuseWhatCannotBeHonoured)
{
    qlPosixSpawnattr_t a;
    ASSERT_EQ(qlPosixSpawnattrInit(&a), 0);
    // As many characters as the buffer has bytes, so the text misses by just its terminator.
    std::string longCwd(sizeof a.cwd, 'd');
    // The setters run while this table is being filled, in the order written; the loop below only
    // compares the stored results.
    struct Case {
        const char *what;
        int result;
        int expected;
    } cases[] = {
        {"priority -1", qlPosixSpawnattrSetpriority(&a, -1), EINVAL},
        {"priority 256", qlPosixSpawnattrSetpriority(&a, 256), EINVAL},
        {"namespace -2", qlPosixSpawnattrSetns(&a, -2), EINVAL},
        {"working directory longer than the buffer", qlPosixSpawnattrSetcwd(&a, longCwd.c_str()), QMC_ENAMETOOLONG},
        {"priority on no attributes", qlPosixSpawnattrSetpriority(nullptr, 100), EINVAL},
        {"flags on no attributes", qlPosixSpawnattrSetflags(nullptr, 0), EINVAL},
        {"init of nothing", qlPosixSpawnattrInit(nullptr), EINVAL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
    // The accepted edges beside the refused values above: 0 and 255 for the priority, -1 for the
    // namespace. A null working directory is accepted too, which a later test uses to clear the
    // setting.
    for (int ok : {qlPosixSpawnattrSetpriority(&a, 0), qlPosixSpawnattrSetpriority(&a, 255),
                   qlPosixSpawnattrSetns(&a, -1), qlPosixSpawnattrSetns(&a, 0), qlPosixSpawnattrSetoptions(&a, 0x40),
                   qlPosixSpawnattrSettaskoptions(&a, 0x1000000), qlPosixSpawnattrSetflags(&a, 0x180),
                   qlPosixSpawnattrSetustacksize(&a, 8192), qlPosixSpawnattrSetcwd(&a, nullptr)})
        EXPECT_EQ(ok, 0);
}

TEST_F(Spawn, ChildGetsItsDirectoryPriorityStackAndEnvironmentButNoDescriptors)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &rl), 0);
    // Asks for twice the current soft limit, so that a raise is visible. The hard limit caps it:
    // with 8 MiB soft and 12 MiB hard, 16 MiB is asked for and 12 MiB expected. An unlimited stack
    // must stay unlimited although 1 MiB is asked for.
    rlim_t want = rl.rlim_cur == RLIM_INFINITY ? 1 << 20 : rl.rlim_cur * 2;
    rlim_t expectStack = rl.rlim_cur == RLIM_INFINITY ? RLIM_INFINITY
                         : (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max) ? rl.rlim_max
                                                                                  : want;
    int leaked = open("/dev/null", O_RDONLY); /* without close-on-exec */
    // Numbers 0 to 2 are the standard streams, which would tell nothing about a leak.
    ASSERT_GE(leaked, 3);
    ASSERT_EQ(qlPosixSpawnattrSetcwd(&attr, dir.c_str()), 0);
    ASSERT_EQ(qlPosixSpawnattrSetpriority(&attr, 255), 0);
    ASSERT_EQ(qlPosixSpawnattrSetustacksize(&attr, want), 0);
    ASSERT_EQ(qlPosixSpawnattrSetflags(&attr, 0x180), 0);
    char env0[] = "PROBE=given";
    char *envp[] = {env0, nullptr};
    pid_t pid = 0;
    // The report name is relative, so the file lands in dir only if the child really changed to
    // its working directory. The last argument, 7, comes back as the exit status. The descriptor
    // is closed after the spawn, so that it is open here while the child starts.
    ASSERT_EQ(spawn({"report", "out", std::to_string(leaked), dir, "7"}, &pid, envp), 0);
    close(leaked);
    int status = 0;
    ASSERT_EQ(qlWaitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    auto r = probe::readReport(dir + "/out");
    EXPECT_EQ(r["cwd"], dir);
    EXPECT_EQ(r["nice"], "19");
    EXPECT_EQ(r["stack"], std::to_string(expectStack));
    EXPECT_EQ(r["fd"], "0") << "a descriptor without close-on-exec reached the child";
    EXPECT_EQ(r["env"], "given");
}

/* The usual priority and lower ones spread over nice 0..19; a higher one, as an image's label may
 * ask, runs at nice 0 and never below it, root or not. */
TEST_F(Spawn, PriorityBecomesANiceValueNeverBelowZero)
{
    // A smaller number is a higher priority, so 0 and 99 stay at nice 0 like 100. Between 100 and
    // 255 the nice value climbs: 177 is 77 of 155 steps along, 77 * 19 / 155 is 9.4, and 9 is
    // expected.
    struct Case {
        int priority;
        const char *nice;
    } cases[] = {{0, "0"}, {99, "0"}, {100, "0"}, {177, "9"}, {255, "19"}};
    // Set once for all the rounds; the loop changes the priority alone.
    ASSERT_EQ(qlPosixSpawnattrSetcwd(&attr, dir.c_str()), 0);
    for (const Case &c : cases) {
        ASSERT_EQ(qlPosixSpawnattrSetpriority(&attr, c.priority), 0);
        pid_t pid = 0;
        ASSERT_EQ(spawn({"report", "out", "0", "/", "0"}, &pid), 0) << c.priority;
        // Each round writes the same report file, so the child must have ended before it is read
        // and before the next one starts.
        ASSERT_EQ(qlWaitpid(pid, nullptr, 0), pid);
        EXPECT_EQ(probe::readReport(dir + "/out")["nice"], c.nice) << "priority " << c.priority;
    }
}

TEST_F(Spawn, StackSizeBelowTheCurrentLimitLeavesItAlone)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &rl), 0);
    // 8 KiB, far under a usual soft limit: the requested size may raise the limit but must not
    // lower it.
    ASSERT_EQ(qlPosixSpawnattrSetustacksize(&attr, 8192), 0);
    ASSERT_EQ(qlPosixSpawnattrSetcwd(&attr, dir.c_str()), 0);
    pid_t pid = 0;
    ASSERT_EQ(spawn({"report", "out", "0", "/", "0"}, &pid), 0);
    ASSERT_EQ(qlWaitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(probe::readReport(dir + "/out")["stack"], std::to_string(rl.rlim_cur));
}

TEST_F(Spawn, ChildStartsWithDefaultSignalActionsAndNoMask)
{
    // An ignored signal and a blocked one both survive fork and exec, so without a reset in the
    // spawn the child would inherit them from this process.
    struct sigaction ignore{}, oldTerm{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &oldTerm);
    sigset_t usr1, oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
    pid_t terms = 0, usrs = 0;
    // Two children, because a process can die of one signal only and each of the two states needs
    // its own proof.
    int r1 = spawn({"sleep"}, &terms);
    int r2 = spawn({"sleep"}, &usrs);
    // Restored before the first assertion, since a failing ASSERT returns at once and would leave
    // the test process ignoring SIGTERM and blocking SIGUSR1.
    sigaction(SIGTERM, &oldTerm, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ASSERT_EQ(r1, 0);
    ASSERT_EQ(r2, 0);
    EXPECT_EQ(qlKill(terms, QL_SIGTERM), OK);
    EXPECT_EQ(qlKill(usrs, QL_SIGUSR1), OK);
    int status = 0;
    EXPECT_TRUE(probe::waitWithin(terms, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "SIGTERM stayed ignored in the child";
    EXPECT_TRUE(probe::waitWithin(usrs, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << "SIGUSR1 stayed blocked in the child";
}

TEST_F(Spawn, FailuresBeforeTheProgramRunsAreReturnedAndLeaveNoChild)
{
    // Created without any execute bit, which makes exec fail with EACCES even for root.
    writeFile(dir + "/plain", "not a program\n");
    struct Case {
        const char *what;
        std::string path;
        std::string cwd;
        int expected;
    } cases[] = {
        {"missing program", dir + "/absent", "", ENOENT},
        {"file without execute permission", dir + "/plain", "", EACCES},
        {"directory", dir, "", EACCES},
        {"missing working directory", probePath, dir + "/absent", ENOENT},
    };
    for (const Case &c : cases) {
        // Set anew in each round, with null clearing it, so that no case runs with the directory
        // of the one before. In the last case the program exists, so ENOENT can come only from the
        // directory.
        ASSERT_EQ(qlPosixSpawnattrSetcwd(&attr, c.cwd.empty() ? nullptr : c.cwd.c_str()), 0);
        // A value no spawn would store, to show that a failed call leaves *pid untouched.
        pid_t pid = -7;
        char *argv[] = {const_cast<char *>(c.path.c_str()), nullptr};
        EXPECT_EQ(qlPosixSpawn(&pid, c.path.c_str(), &attr, argv, nullptr), c.expected) << c.what;
        EXPECT_EQ(errnoGet(), c.expected) << c.what;
        EXPECT_EQ(pid, -7) << c.what;
    }
}

} // namespace
