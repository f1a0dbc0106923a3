// Configuration loading: candidate paths, what counts as a file, the search report, built-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "config_loading.h"
#include "test_support.h"

namespace dravix {
namespace {

using test::DriverTest;
using test::EnvGuard;
using test::TempDir;

// Drives configuration loading against real files in a temporary directory and environment
// variables held by guards. run() loads the target configuration, returns what it printed and
// leaves in status the exit status of a fatal end, or nothing if loading finished, so status is
// read after run(). The tests cover path building, which files count, which candidate wins, where
// the directory comes from and the built-in values.
class ConfigLoadingTest : public DriverTest {
protected:
    std::string run(ConfigVars& vars) {
        testing::internal::CaptureStdout();
        // fatalStatus comes back even when loading ends the run, so the capture is closed before
        // another one starts.
        status = fatalStatus([&] { loadTargetConfig(vars); });
        return testing::internal::GetCapturedStdout();
    }
    TempDir dir;
    std::optional<int> status;
};

TEST_F(ConfigLoadingTest, CandidatePaths) {
    struct Case {
        const char* dir;
        const char* name;
        const char* ext;
        const char* path;
    };
    // A slash is added only after a non-empty directory that does not already end in '/' or '\'. A
    // null name counts as empty, which leaves "/d/".
    const Case cases[] = {
        {"C:\\cfg", "default", nullptr, "C:\\cfg/default"},
        {"C:\\cfg\\", "default", ".conf", "C:\\cfg\\default.conf"},
        {"/etc/", "t", nullptr, "/etc/t"},
        {"", "t", ".conf", "t.conf"},
        {"/d", nullptr, nullptr, "/d/"},
        {"/d", "sub/x", nullptr, "/d/sub/x"},
    };
    std::vector<std::string> tried;
    for (const Case& c : cases) {
        EXPECT_FALSE(tryConfigDir(tried, c.dir, c.name, c.ext).valid());
        // The path is recorded even though opening it failed; the search report and fatalInConfig
        // depend on that.
        EXPECT_EQ(tried.back(), c.path);
        EXPECT_EQ(currentConfigFile, c.path);
    }
    EXPECT_EQ(tried.size(), std::size(cases));
}

TEST_F(ConfigLoadingTest, OnlyRegularFilesCountAndAreReadWhole) {
    // The explicit length of 8 keeps the zero byte, where building from a plain C string would
    // stop.
    std::string content("a=1\r\n\0b\xff", 8);
    std::string file = dir.write("file", content);
    std::string fifo = dir / "fifo";
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "sub");
    std::string buffer = "old";
    for (const std::string& path : {fifo, dir / "sub", dir / "none", std::string("/dev/null")}) {
        EXPECT_FALSE(readFile(path, buffer)) << path;
        EXPECT_FALSE(openRegularFile(path).valid()) << path;
    }
    ASSERT_TRUE(readFile(file, buffer));
    EXPECT_EQ(buffer, content);
    // buffer still holds the 8 earlier bytes, so an exact size also shows that readFile replaces
    // the content.
    std::string big(300000, 'x');
    ASSERT_TRUE(readFile(dir.write("big", big), buffer));
    EXPECT_EQ(buffer.size(), big.size());
}

TEST_F(ConfigLoadingTest, ReportListsBothCandidates) {
    // The "%s" must appear unchanged in the report, which shows that paths are not used as format
    // strings.
    EnvGuard path("OKAP_CC_CONFIG_PATH", dir.path() + "/%s");
    EnvGuard target("OKAP_CC_TARGET", "");
    ConfigVars vars;
    run(vars);
    EXPECT_EQ(status, 1);
    std::string base = dir.path() + "/%s/default";
    EXPECT_EQ(diag(), "[t] Error: cannot find config file (tried ...)\n"
                      "[t]   " + base + "\n"
                      "[t]   " + base + ".conf\n"
                      "[t] \n"
                      "[t] To solve this, set the following environment variable:\n"
                      "[t] OKAP_CC_SYSROOT=path/to/LPK\n");
}

TEST_F(ConfigLoadingTest, DirectoryAndFifoNamedLikeTheTargetCountAsMissing) {
    // Both candidate names exist but neither is a regular file, so the search must pass over both
    // and report failure.
    std::filesystem::create_directories(dir / "cfg/default");
    ASSERT_EQ(::mkfifo((dir / "cfg/default.conf").c_str(), 0600), 0);
    EnvGuard path("OKAP_CC_CONFIG_PATH", dir / "cfg");
    EnvGuard target("OKAP_CC_TARGET", std::nullopt);
    ConfigVars vars;
    run(vars);
    EXPECT_EQ(status, 1);
    EXPECT_NE(diag().find("cannot find config file"), std::string::npos);
}

TEST_F(ConfigLoadingTest, FileWithoutExtensionWins) {
    dir.write("cfg/default", "print plain");
    dir.write("cfg/default.conf", "print conf");
    dir.write("cfg/only.conf", "print only");
    EnvGuard path("OKAP_CC_CONFIG_PATH", dir / "cfg");
    debugEnabled = true;
    struct Case {
        std::optional<std::string> target;
        const char* out;
        std::vector<std::string> tried;
    };
    // An unset and an empty target both mean "default", where the plain file hides default.conf.
    // "only" has no plain file, so its ".conf" is tried second.
    const Case cases[] = {
        {std::nullopt, "plain\n", {"default"}},
        {"", "plain\n", {"default"}},
        {"only", "only\n", {"only", "only.conf"}},
    };
    for (const Case& c : cases) {
        EnvGuard target("OKAP_CC_TARGET", c.target);
        ConfigVars vars;
        clearDiag();
        EXPECT_EQ(run(vars), c.out);
        EXPECT_EQ(status, std::nullopt);
        std::string expected;
        for (const std::string& t : c.tried) {
            expected += "[t] -- [tryConfigFile] " + (dir / "cfg/") + t + "\n";
        }
        expected += "[t] -- [parseAndEvalConfigFile] Running config program\n";
        EXPECT_EQ(diag(), expected);
        // The last path tried is the one that ran.
        EXPECT_EQ(currentConfigFile, (dir / "cfg/") + c.tried.back());
    }
}

TEST_F(ConfigLoadingTest, SysrootFromTheStoreWinsAndNamesTheDefaultDirectory) {
    dir.write("store/cc-conf/default", "print store");
    dir.write("env/cc-conf/default", "print env");
    EnvGuard path("OKAP_CC_CONFIG_PATH", std::nullopt);
    EnvGuard target("OKAP_CC_TARGET", std::nullopt);
    EnvGuard sysroot("OKAP_CC_SYSROOT", dir / "env");
    ConfigVars vars;
    EXPECT_EQ(run(vars), "env\n");
    // The store's value beats the environment's. Its trailing slash is kept, hence the double
    // slash in the expected path.
    vars.set("OKAP_CC_SYSROOT", (dir / "store") + "/");
    // These two entries must change nothing: the run still loads "default" below the sysroot, so
    // they are not taken from the store.
    vars.set("OKAP_CC_CONFIG_PATH", "/nowhere");
    vars.set("OKAP_CC_TARGET", "nothing");
    EXPECT_EQ(run(vars), "store\n");
    EXPECT_EQ(currentConfigFile, (dir / "store") + "//cc-conf/default");

    ConfigVars empty;
    EnvGuard noSysroot("OKAP_CC_SYSROOT", std::nullopt);
    EXPECT_EQ(defaultConfigDir(empty), "/cc-conf");
}

TEST_F(ConfigLoadingTest, BuiltinsStandForTheLinuxHost) {
    ConfigVars vars;
    // Set beforehand to show that built-ins overwrite, as runDriver needs after the ini file.
    vars.set("EXE", ".exe");
    setBuiltinVars(vars);
    // The V_ names spell version 1.6.0 at three depths, so they change with the version. getRaw
    // gives "" for a missing name too, so the Win64 row accepts either.
    const std::pair<const char*, const char*> expected[] = {
        {"Win64", ""}, {"EXE", ""}, {":", ":"}, {"/", "/"}, {"V_1", "true"}, {"V_1_6", "true"}, {"V_1_6_0", "true"},
    };
    for (const auto& [name, value] : expected) EXPECT_STREQ(vars.getRaw(name), value) << name;
}

TEST_F(ConfigLoadingTest, SelfDirIsTheExecutablesDirectory) {
    ConfigVars vars;
    loadIniFile(vars);
    std::string self = executablePath();
    // The last slash is dropped: "/a/b/t" gives "/a/b".
    EXPECT_EQ(vars.getRaw("SELF_DIR"), self.substr(0, self.rfind('/')));
}

}  // namespace
}  // namespace dravix
