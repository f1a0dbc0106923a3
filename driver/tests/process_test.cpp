// The built dravix run as a user runs it: under several program names, with a dravix.ini
// beside the copy and a target configuration, checking standard output, standard error and
// the exit status exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "test_support.h"

namespace dravix {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using test::TempDir;

// Prints each argument in brackets on a line of its own.
const char kShowArgs[] = "printf [%s]\\n";

// Every test gets its own temporary tree with bin/ for driver copies and the ini, and conf/ for
// target configurations. A test writes the files it needs, then run() copies the driver under the
// wanted name, fills in the environment and starts it as a real process. The tests that need
// another argv[0] or a wrapper program call runProcess themselves and have to set the
// configuration path by hand.
class DriverProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copying the driver does not create missing directories, so both must exist before the
        // first run.
        fs::create_directories(bin());
        fs::create_directories(conf());
    }
    fs::path bin() const { return tmp / "bin"; }
    fs::path conf() const { return tmp / "conf"; }

    // A copy of the driver under the given name (a copy, so that the ini beside it is found).
    std::string driverAs(const std::string& name) {
        fs::path target = bin() / name;
        // Copying onto an existing file would fail, so repeated runs under one name within a test
        // share the first copy.
        if (!fs::exists(target)) fs::copy_file(DRAVIX_BIN, target);
        return target.string();
    }
    void ini(const std::string& text) { tmp.write("bin/dravix.ini", text); }
    // "default" is the name the driver looks for when no target is set in the environment.
    void target(const std::string& text, const std::string& name = "default") { tmp.write("conf/" + name, text); }

    // Runs the driver copy `name` with args; the configuration directory is conf/ unless the
    // options say otherwise, and debug output is off unless asked for.
    RunResult run(const std::string& name, const std::vector<std::string>& args, RunOptions options = {}) {
        // try_emplace keeps an entry the test has already made, even one holding nullopt, so these
        // values are defaults and not overrides. The options are taken by value, so the additions
        // do not reach the caller's object.
        options.env.try_emplace("OKAP_CC_CONFIG_PATH", conf().string());
        options.env.try_emplace("OKAP_CC_DEBUG", std::nullopt);
        options.env.try_emplace("OKAP_CC_TARGET", std::nullopt);
        options.env.try_emplace("OKAP_CC_SYSROOT", std::nullopt);
        std::string program = driverAs(name);
        // argv[0] is the full path of the copy. The driver takes its own name from it, and tests
        // expect SELF_DIR to be the directory of that copy.
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::runProcess(program, argv, options);
    }

    TempDir tmp;
};

TEST_F(DriverProcessTest, ProgramNameChoosesTheCommandVariable) {
    // In these literals \\n is the escape that printf itself interprets, while \n ends the
    // configuration line.
    target(std::string("PROG_cc = printf cc[%s]\\n\n") + "PROG_c++ = printf c++[%s]\\n\n" +
           "PROG_GCC = printf GCC[%s]\\n\nPROG_9 = printf nine[%s]\\n\n");
    struct Case {
        const char* name;
        const char* out;
    };
    // Prefix and suffix are dropped, then gcc and clang select PROG_cc, g++ and clang++ select
    // PROG_c++. Any other name is used as it stands and case matters, so GCC.EXE selects PROG_GCC.
    // For gcc-9 the part after the last dash is 9, which selects PROG_9.
    const Case cases[] = {
        {"x86_64-linux-gnu-gcc", "cc[x]\n"}, {"clang++", "c++[x]\n"}, {"arm-clang", "cc[x]\n"},
        {"arm-none-g++.exe", "c++[x]\n"},    {"cc", "cc[x]\n"},       {"GCC.EXE", "GCC[x]\n"},
        {"gcc-9", "nine[x]\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.name, {"x"});
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
    }
}

TEST_F(DriverProcessTest, ArgumentsArriveUnchangedOneEach) {
    target(std::string("PROG_cc = ") + kShowArgs);
    // The values would change if they were expanded, split or unquoted on the way: a variable
    // reference, spaces, quotes, an empty string, a tab, backslashes and percent signs. printf
    // repeats its format for each argument, so the brackets show where each one begins and ends.
    const std::vector<std::string> args = {"-c", "a b.c", "q\"x", "$(PROG_cc)", "", "\t", "back\\slash\\",
                                           "%s%d", "\"a b\"", "--target=arm"};
    RunResult r = run("gcc", args);
    std::string expected;
    for (const std::string& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // Without arguments printf writes its format once with an empty string, so a single [] shows
    // that the driver added none.
    RunResult none = run("gcc", {});
    EXPECT_EQ(none.out, "[]\n");
    EXPECT_EQ(none.status, 0);
}

TEST_F(DriverProcessTest, DebugTraceComesInRunOrder) {
    ini("TOOL = printf\nOKAP_CC_SYSROOT = " + (tmp / "sys") + "\n");
    tmp.write("sys/cc-conf/default.conf", "PROG_cc = $(TOOL) [%s]\\n\n");
    RunOptions options;
    // The text "0" is a non-empty value and therefore turns the trace on.
    options.env["OKAP_CC_DEBUG"] = "0";
    // With no configuration path the lookup goes through the sysroot. The value from the
    // environment must lose to the one the ini assigns, as the trace below shows.
    options.env["OKAP_CC_CONFIG_PATH"] = std::nullopt;
    options.env["OKAP_CC_SYSROOT"] = "/ignored";
    RunResult r = run("gcc", {"a b"}, options);
    std::string sys = tmp / "sys";
    // The order is the start name, the ini, the built-in variables, then the target lookup and its
    // program. The lookup tries the bare name first and then the name with .conf. The final line
    // is the command itself, without a tag, with the argument containing a space in quotes and a
    // space after the last word.
    EXPECT_EQ(r.err,
              "[gcc] -- .fileName      = gcc\n"
              "[gcc] -- .prefix        = \n"
              "[gcc] -- .progName      = gcc\n"
              "[gcc] -- .suffix        = \n"
              "[gcc] -- .canonicalName = cc\n"
              "[gcc] -- .cName         = gcc\n"
              "[gcc] -- .cPlusPlusName = g++\n"
              "[gcc] -- [main] Loading dravix.ini file\n"
              "[gcc] -- [ConfigVars::set] SELF_DIR = " + bin().string() + "\n"
              "[gcc] -- [parseAndEvalConfigFile] Running config program\n"
              "[gcc] -- [ConfigVars::set] TOOL = printf\n"
              "[gcc] -- [ConfigVars::set] OKAP_CC_SYSROOT = " + sys + "\n"
              "[gcc] -- [ConfigVars::set] Win64 = \n"
              "[gcc] -- [ConfigVars::set] EXE = \n"
              "[gcc] -- [ConfigVars::set] : = :\n"
              "[gcc] -- [ConfigVars::set] / = /\n"
              "[gcc] -- [ConfigVars::set] V_1 = true\n"
              "[gcc] -- [ConfigVars::set] V_1_6 = true\n"
              "[gcc] -- [ConfigVars::set] V_1_6_0 = true\n"
              "[gcc] -- [main] Loading config file\n"
              "[gcc] -- [ConfigVars::getRaw] OKAP_CC_SYSROOT => " + sys + "\n"
              "[gcc] -- [tryConfigFile] " + sys + "/cc-conf/default\n"
              "[gcc] -- [tryConfigFile] " + sys + "/cc-conf/default.conf\n"
              "[gcc] -- [parseAndEvalConfigFile] Running config program\n"
              "[gcc] -- [ConfigVars::set] PROG_cc = $(TOOL) [%s]\\n\n"
              "[gcc] -- [ConfigVars::getRaw] PROG_cc => $(TOOL) [%s]\\n\n"
              "[gcc] -- [ConfigVars::getRaw] PROG_cc => $(TOOL) [%s]\\n\n"
              "[gcc] -- [ConfigVars::getRaw] TOOL => printf\n"
              "printf [%s]\\n \"a b\" \n");
    EXPECT_EQ(r.out, "[a b]\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(DriverProcessTest, DebugSwitchNeedsANonEmptyValue) {
    target("PROG_cc = true\ndebug from config");
    // The casts give both elements the type const char*, which the braced list needs to have a
    // single element type. Null stands for an unset variable, as opposed to an empty one.
    for (const char* value : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        RunOptions options;
        options.env["OKAP_CC_DEBUG"] = value ? std::optional<std::string>(value) : std::nullopt;
        RunResult r = run("gcc", {}, options);
        EXPECT_EQ(r.err, "[gcc] from config\n");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(DriverProcessTest, NotFoundReportNamesEveryCandidate) {
    RunOptions options;
    options.env["OKAP_CC_CONFIG_PATH"] = std::nullopt;
    // The trailing slash is deliberate input: the path is joined as text, so the report must show
    // the double slash. The slash in the target name likewise ends up as a subdirectory.
    options.env["OKAP_CC_SYSROOT"] = tmp / "nosys/";
    options.env["OKAP_CC_TARGET"] = "arm/v7";
    RunResult r = run("arm-gcc", {"-c"}, options);
    std::string dir = (tmp / "nosys") + "//cc-conf/arm/v7";
    EXPECT_EQ(r.err,
              "[arm-gcc] Error: cannot find config file (tried ...)\n"
              "[arm-gcc]   " + dir + "\n"
              "[arm-gcc]   " + dir + ".conf\n"
              "[arm-gcc] \n"
              "[arm-gcc] To solve this, set the following environment variable:\n"
              "[arm-gcc] OKAP_CC_SYSROOT=path/to/LPK\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
}

TEST_F(DriverProcessTest, ConfigurationErrorsNameTheFileThatRan) {
    std::string iniPath = (bin() / "dravix.ini").string();
    std::string targetPath = (conf() / "default").string();
    struct Case {
        const char* name;
        std::string iniText;
        std::string targetText;
        std::string out;
        std::string err;
    };
    // A missing command variable is reported against the target file, even in the clang++ row,
    // where the ini defines PROG_cc but not PROG_c++. A parse error in the ini suppresses the
    // ini's own print, while an error statement leaves the earlier output in place and adds no
    // file line. In neither case does the target's print run. A command that cannot be started is
    // named without its arguments.
    const Case cases[] = {
        {"gcc", "", "X = 1", "", "[gcc] Error: 'PROG_cc' must be defined\n[gcc] ... in config file '" + targetPath + "'\n"},
        {"clang++", "PROG_cc = true", "", "",
         "[clang++] Error: 'PROG_c++' must be defined\n[clang++] ... in config file '" + targetPath + "'\n"},
        {"gcc", "print ini\nX", "print target", "",
         "[gcc] Error: line 2, column 2 (expected =, +=, or ?=)\n[gcc] ... in config file '" + iniPath + "'\n"},
        {"gcc", "print ini\nerror stop in $(SELF_DIR)", "print target", "ini\n",
         "[gcc] Error: stop in " + bin().string() + "\n"},
        {"gcc", "", "print t\n[A|(B] x=1", "", "[gcc] Error: line 2, column 7 (expected ))\n[gcc] ... in config file '" + targetPath + "'\n"},
        {"cc", "", "PROG_cc = /nonexistent/cc -x", "", "[cc] Error: Cannot execute program '/nonexistent/cc'\n"},
    };
    for (const Case& c : cases) {
        // Both files are rewritten for every row, so an empty text replaces what the previous row
        // left.
        ini(c.iniText);
        target(c.targetText);
        RunResult r = run(c.name, {});
        EXPECT_EQ(r.out, c.out) << c.name << " " << c.iniText << " " << c.targetText;
        EXPECT_EQ(r.err, c.err) << c.name << " " << c.iniText << " " << c.targetText;
        EXPECT_EQ(r.status, 1) << c.name << " " << c.iniText << " " << c.targetText;
    }
}

TEST_F(DriverProcessTest, StartNameEndingInASeparatorGivesAnEmptyTag) {
    target("PROG_cc = true");
    std::string program = driverAs("gcc");
    RunOptions options;
    options.env["OKAP_CC_CONFIG_PATH"] = conf().string();
    // The real copy is started, but with argv[0] set to a name ending in a backslash. That counts
    // as a separator, so nothing is left for the name: the tag is empty and the variable looked up
    // is PROG_.
    RunResult r = test::runProcess(program, {"tools\\"}, options);
    EXPECT_EQ(r.err, "[] Error: 'PROG_' must be defined\n[] ... in config file '" + (conf() / "default").string() + "'\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(DriverProcessTest, RobustnessCasesEndWithStatusOne) {
    std::string deep = "[" + std::string(100000, '(') + "A" + std::string(100000, ')') + "] x=1\n";
    struct Case {
        const char* what;
        std::string targetText;
        std::string errStart;
    };
    // Assigning A = $(A) stores the text unexpanded, and the print that reads it triggers the
    // error. In the command cycle the message names PROG_cc, where the expansion started and where
    // it comes back. A variable that is defined but expands to no words passes the definition
    // check and fails later for lack of a program. For the parentheses, number 101 is in column
    // 102 and the report points one past it.
    const Case cases[] = {
        {"self reference", "A = $(A)\nprint $(A)", "[gcc] Error: 'A' refers to itself\n"},
        {"cycle in the command", "PROG_cc = $(B)\nB = x $(PROG_cc)", "[gcc] Error: 'PROG_cc' refers to itself\n"},
        {"deep parentheses", deep, "[gcc] Error: line 1, column 103 (expected at most 100 nested parentheses)\n"},
        {"no words and no arguments", "E =\nPROG_cc = $(E)", "[gcc] Error: no program to execute\n"},
        {"binary bytes", std::string("\0\x80\xff", 3), "[gcc] Error: line 1, column 2 (expected <id>)\n"},
    };
    for (const Case& c : cases) {
        target(c.targetText);
        RunResult r = run("gcc", {});
        EXPECT_EQ(r.status, 1) << c.what;
        // Just the start is compared, since some of these messages are followed by further lines.
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
    }

    fs::remove(conf() / "default");
    // Both candidates exist but neither is a regular file: one is a directory, the other a FIFO.
    // Opening a FIFO to read normally blocks until a writer appears, so the driver has to pass
    // over it for this run to finish.
    fs::create_directory(conf() / "default");
    ASSERT_EQ(::mkfifo((conf() / "default.conf").c_str(), 0600), 0);
    RunResult r = run("gcc", {});
    EXPECT_EQ(r.status, 1);
    // 44 is the length of the expected text, up to and including the space after "tried".
    EXPECT_EQ(r.err.substr(0, 44), "[gcc] Error: cannot find config file (tried ");
}

// A chain of 10,000 variables, each naming the next, expands in full in the driver (built with
// ASan here too: the expansion does not recurse), and closing it into a cycle ends the run.
TEST_F(DriverProcessTest, DeepVariableChainExpandsAndACycleEndsTheRun) {
    const int links = 10000;
    std::string chain;
    // Gives V0 = x$(V1) up to V9999 = x$(V10000). Each link adds one x, so V0 expands to 10,000 of
    // them followed by the value of V10000.
    for (int i = 0; i < links; ++i) chain += "V" + std::to_string(i) + " = x$(V" + std::to_string(i + 1) + ")\n";
    target(chain + "V10000 = end\nprint $(V0)\nPROG_cc = true");
    RunResult r = run("gcc", {});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(links, 'x') + "end\n");
    EXPECT_EQ(r.status, 0);

    target(chain + "V10000 = $(V0)\nprint $(V0)\nPROG_cc = true");
    r = run("gcc", {});
    // The 38 characters reach into the next line, which also checks that another tagged line
    // follows the message.
    EXPECT_EQ(r.err.substr(0, 38), "[gcc] Error: 'V0' refers to itself\n[gc");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
}

TEST_F(DriverProcessTest, ChildStatusIsPassedOnMapped) {
    target("PROG_cc = sh -c");
    struct Case {
        const char* script;
        int status;
    };
    // The script becomes the last argument of sh -c. Statuses 2 and 3 come back as 1, while 0 and
    // 4 pass unchanged. Death by a signal gives 128 plus its number: 9 for KILL makes 137, 11 for
    // SEGV makes 139. $$ is the shell's own process id.
    const Case cases[] = {
        {"exit 0", 0}, {"exit 2", 1}, {"exit 3", 1}, {"exit 4", 4}, {"kill -KILL $$", 137}, {"kill -SEGV $$", 139},
    };
    for (const Case& c : cases) {
        RunResult r = run("gcc", {c.script});
        EXPECT_EQ(r.status, c.status) << c.script;
        EXPECT_EQ(r.err, "") << c.script;
    }
}

TEST_F(DriverProcessTest, ConfigurationOutputComesBeforeTheChildsOutput) {
    target("print configured\nPROG_cc = sh -c");
    RunOptions options;
    // With both streams merged into r.out their relative order can be checked. Output to a pipe is
    // normally buffered in full, so the driver must flush its own text before the child writes.
    options.mergeOutput = true;
    RunResult r = run("gcc", {"echo child; echo child-err >&2"}, options);
    EXPECT_EQ(r.out, "configured\nchild\nchild-err\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(DriverProcessTest, IniSeesNoBuiltinsAndTheTargetSeesLinuxOnes) {
    // Win64 is still unset while the ini runs, so the negated line is the one that applies. The
    // built-ins are set after the ini and replace its EXE with an empty value, which is why the
    // target prints exe=<>.
    ini("EXE = .exe\n[Win64] FROM_INI = win\n[!Win64] FROM_INI = linux\n");
    target(std::string("PROG_cc = ") + kShowArgs + "\nprint $(FROM_INI) exe=<$(EXE)> $(/) $(:) $(V_1_6_0)\n" +
           "[Win64] print windows\nprint self=$(SELF_DIR)");
    RunResult r = run("gcc", {});
    EXPECT_EQ(r.out, "linux exe=<> / : true\nself=" + bin().string() + "\n[]\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(DriverProcessTest, MissingIniIsSkippedAndEnvironmentReachesTheConfiguration) {
    // ?= takes effect because nothing has set PROG_cc before. Of the two environment variables,
    // the one starting with OKAP_ is visible to the configuration and the other expands to
    // nothing.
    target(std::string("PROG_cc ?= ") + kShowArgs + "\nprint $(OKAP_USER_FLAG)|$(USER_FLAG)");
    RunOptions options;
    options.env["OKAP_USER_FLAG"] = "-O2";
    options.env["USER_FLAG"] = "never";
    RunResult r = run("gcc", {"x"}, options);
    EXPECT_EQ(r.out, "-O2|\n[x]\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

#ifndef DRAVIX_SANITIZED
// Memory cannot be limited under the sanitizers, which reserve a huge address space up front.
TEST_F(DriverProcessTest, OutOfMemoryEndsWithStatusOne) {
    std::string text = "G0 = " + std::string(4000, 'g') + "\n";
    // Each step doubles the text: 4,000 characters times 2 to the power of 12 is 16,384,000 for
    // G12. With the 20,000,000 byte address space set below, the driver and that expansion do not
    // fit together.
    for (int i = 1; i <= 12; ++i) {
        text += "G" + std::to_string(i) + " = $(G" + std::to_string(i - 1) + ")$(G" + std::to_string(i - 1) + ")\n";
    }
    target(text + "PROG_cc = true $(G12)");
    std::string program = driverAs("gcc");
    RunOptions options;
    options.env["OKAP_CC_CONFIG_PATH"] = conf().string();
    // prlimit sets the limit and then starts the driver by its path, so the tag is still gcc.
    RunResult r = test::runProcess("/usr/bin/prlimit", {"prlimit", "--as=20000000", program}, options);
    EXPECT_EQ(r.err, "[gcc] Error: Out of memory\n");
    EXPECT_EQ(r.status, 1);
}
#endif

}  // namespace
}  // namespace dravix
