// A real compile: dravix started under a gcc name and a clang++ name runs the machine's
// compiler, whose program shows that blanks, quotes and a literal "$(" arrived intact.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace dravix {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;

// Copies the built driver into a temporary directory under a compiler's name, gives it a small
// configuration and lets it run the real compiler. The first test then runs the resulting program
// and compares its output; the second checks that a failed compile's status and message reach the
// caller. Each looks for its compiler in /usr/bin first and skips if it is absent.
const char kSource[] =
    "#include <stdio.h>\n"
    "int main(int argc, char** argv) {\n"
    "    printf(\"%s\\n\", GREETING);\n"
    "    for (int i = 1; i < argc; ++i) printf(\"<%s>\\n\", argv[i]);\n"
    "    return 0;\n"
    "}\n";

TEST(DriverCompile, GccAndClangNamesBuildAWorkingProgram) {
    struct Case {
        const char* driverName;
        const char* compiler;
        const char* commandVar;
        const char* source;
    };
    // The first name splits into a target prefix and "gcc", which reads PROG_cc; "clang++" has no
    // dash and reads PROG_c++.
    const Case cases[] = {
        {"x86_64-linux-gnu-gcc", "gcc", "PROG_cc", "my src.c"},
        {"clang++", "clang++", "PROG_c++", "my src.cpp"},
    };
    for (const Case& c : cases) {
        if (!fs::exists(fs::path("/usr/bin") / c.compiler)) GTEST_SKIP() << c.compiler << " is not installed";
        test::TempDir tmp;
        fs::create_directories(tmp / "bin");
        fs::path driver = fs::path(tmp / "bin") / c.driverName;
        fs::copy_file(DRAVIX_BIN, driver);
        // The ini file lies beside the driver copy, and conf/default uses its COMPILER, so the
        // build works only if the ini file was loaded.
        tmp.write("bin/dravix.ini", std::string("COMPILER = ") + c.compiler + "\n");
        tmp.write("conf/default", std::string(c.commandVar) + " = $(COMPILER) -Wall\nprint configured\n");
        fs::path source = tmp.write(c.source, kSource);
        fs::path program = fs::path(tmp / "out dir") / "prog";
        fs::create_directories(program.parent_path());

        RunOptions options;
        options.env["OKAP_CC_CONFIG_PATH"] = tmp / "conf";
        // Debug lines would break the exact comparison of build.out, and another target would
        // select a file other than conf/default.
        options.env["OKAP_CC_DEBUG"] = std::nullopt;
        options.env["OKAP_CC_TARGET"] = std::nullopt;
        options.mergeOutput = true;
        RunResult build = test::runProcess(
            driver.string(),
            {driver.string(), "-DGREETING=\"he said \\\"hi\\\"  $(X) 100%\"", "-o", program.string(), source.string()},
            options);
        EXPECT_EQ(build.status, 0) << c.driverName << ": " << build.out;
        EXPECT_EQ(build.out, "configured\n") << c.driverName;

        // This run bypasses the driver. The first output line comes from the GREETING define,
        // which did pass through it with its blanks, quotes and $(X).
        RunResult run = test::runProcess(program.string(), {"prog", "a b", "$(Y)", "q\"x"});
        EXPECT_EQ(run.out, "he said \"hi\"  $(X) 100%\n<a b>\n<$(Y)>\n<q\"x>\n") << c.driverName;
        EXPECT_EQ(run.status, 0) << c.driverName;
    }
}

TEST(DriverCompile, CompilerFailureStatusIsPassedOn) {
    if (!fs::exists("/usr/bin/gcc")) GTEST_SKIP() << "gcc is not installed";
    test::TempDir tmp;
    fs::create_directories(tmp / "bin");
    fs::path driver = fs::path(tmp / "bin") / "gcc";
    fs::copy_file(DRAVIX_BIN, driver);
    // There is no final line break, and the assignment must still count.
    tmp.write("conf/default", "PROG_cc = gcc");
    fs::path source = tmp.write("bad.c", "int main(void) { return undeclared; }\n");
    RunOptions options;
    options.env["OKAP_CC_CONFIG_PATH"] = tmp / "conf";
    RunResult build = test::runProcess(driver.string(), {driver.string(), "-c", source.string(), "-o",
                                                         tmp / "bad.o"}, options);
    // The driver's own failures also end with 1, so the compiler's message is what shows that gcc
    // really ran.
    EXPECT_EQ(build.status, 1);
    EXPECT_NE(build.err.find("undeclared"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp / "bad.o"));
}

}  // namespace
}  // namespace dravix
