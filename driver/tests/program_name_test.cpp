// Program-name analysis: the fields of a start name, the tool names and the debug dump.
#include <gtest/gtest.h>

#include "program_name.h"
#include "test_support.h"

namespace dravix {
namespace {

// Checks the split of a start name field by field against a full expected record. The expected
// strings are positional, so they depend on the order in which ProgramNameRecord declares its
// fields. analyseProgramName returns its result and needs no fixture, while the tests further down
// work on the global ProgramName.
TEST(ProgramNameTest, FieldsOfStartNames) {
    struct Case {
        const char* start;
        ProgramNameRecord fields;
    };
    // The directory ends at the last slash or backslash, the suffix starts at the last dot, and
    // the prefix ends at the last dash before the suffix. So arm.hf-gcc has the suffix .hf-gcc and
    // the name arm, while arm.hf-gcc.exe gives the prefix arm.hf- and the name gcc. Names outside
    // the gcc and clang families fall back to cc and c++ as tool names.
    const Case cases[] = {
        {"C:\\bin\\aarch64-none-elf-g++.exe",
         {"aarch64-none-elf-g++.exe", "aarch64-none-elf-", "g++", ".exe", "c++", "gcc", "g++"}},
        {"clang", {"clang", "", "clang", "", "cc", "clang", "clang++"}},
        {"arm-clang++.exe", {"arm-clang++.exe", "arm-", "clang++", ".exe", "c++", "clang", "clang++"}},
        {"cc.exe", {"cc.exe", "", "cc", ".exe", "cc", "cc", "c++"}},
        {"GCC.EXE", {"GCC.EXE", "", "GCC", ".EXE", "GCC", "cc", "c++"}},
        {"gcc-9.exe", {"gcc-9.exe", "gcc-", "9", ".exe", "9", "cc", "c++"}},
        {"a.b.exe", {"a.b.exe", "", "a.b", ".exe", "a.b", "cc", "c++"}},
        {"tool-", {"tool-", "tool-", "", "", "", "cc", "c++"}},
        {".exe", {".exe", "", "", ".exe", "", "cc", "c++"}},
        {"gcc.", {"gcc.", "", "gcc", ".", "cc", "gcc", "g++"}},
        {"-gcc", {"-gcc", "-", "gcc", "", "cc", "gcc", "g++"}},
        {"arm.hf-gcc", {"arm.hf-gcc", "", "arm", ".hf-gcc", "arm", "cc", "c++"}},
        {"arm.hf-gcc.exe", {"arm.hf-gcc.exe", "arm.hf-", "gcc", ".exe", "cc", "gcc", "g++"}},
        {"x-gcc-8.3.0.exe", {"x-gcc-8.3.0.exe", "x-gcc-", "8.3.0", ".exe", "8.3.0", "cc", "c++"}},
        {"D:\\x\\", {"", "", "", "", "", "cc", "c++"}},
        {"/usr/bin/x86_64-linux-gnu-gcc", {"x86_64-linux-gnu-gcc", "x86_64-linux-gnu-", "gcc", "", "cc", "gcc", "g++"}},
        {"a/b\\c.exe", {"c.exe", "", "c", ".exe", "c", "cc", "c++"}},
        {"a\\b/c.exe", {"c.exe", "", "c", ".exe", "c", "cc", "c++"}},
        {"", {"", "", "", "", "", "cc", "c++"}},
    };
    for (const Case& c : cases) {
        ProgramNameRecord r = analyseProgramName(c.start);
        const ProgramNameRecord& e = c.fields;
        EXPECT_EQ(r.fileName, e.fileName) << c.start;
        EXPECT_EQ(r.prefix, e.prefix) << c.start;
        EXPECT_EQ(r.progName, e.progName) << c.start;
        EXPECT_EQ(r.suffix, e.suffix) << c.start;
        EXPECT_EQ(r.canonicalName, e.canonicalName) << c.start;
        EXPECT_EQ(r.cName, e.cName) << c.start;
        EXPECT_EQ(r.cPlusPlusName, e.cPlusPlusName) << c.start;
    }
}

// The base fixture resets ProgramName, the debug switch and the diagnostics stream around each
// test that changes them.
class ProgramNameDriverTest : public test::DriverTest {};

TEST_F(ProgramNameDriverTest, ToolNamesFollowTheDriverName) {
    struct Case {
        const char* start;
        const char* name;
        const char* tool;
    };
    // cc and c++ turn into the names of the driver's own family, other tools such as ld stay as
    // they are. The driver's prefix and suffix go around the result, but its directory does not.
    const Case cases[] = {
        {"C:\\tools\\arm-none-gcc.exe", "c++", "arm-none-g++.exe"},
        {"C:\\tools\\arm-none-gcc.exe", "cc", "arm-none-gcc.exe"},
        {"arm-clang", "c++", "arm-clang++"},
        {"arm-clang", "ld", "arm-ld"},
        {"cc", "c++", "c++"},
    };
    for (const Case& c : cases) {
        ProgramName = analyseProgramName(c.start);
        EXPECT_EQ(toolName(c.name), c.tool) << c.start << " " << c.name;
    }
}

TEST_F(ProgramNameDriverTest, DebugDumpListsTheSevenFields) {
    debugEnabled = true;
    parseProgramName("/opt/bin/arm-gcc");
    // The lines already carry the new tag, so the analysed name is stored before the dump is
    // written.
    EXPECT_EQ(diag(),
              "[arm-gcc] -- .fileName      = arm-gcc\n"
              "[arm-gcc] -- .prefix        = arm-\n"
              "[arm-gcc] -- .progName      = gcc\n"
              "[arm-gcc] -- .suffix        = \n"
              "[arm-gcc] -- .canonicalName = cc\n"
              "[arm-gcc] -- .cName         = gcc\n"
              "[arm-gcc] -- .cPlusPlusName = g++\n");
    clearDiag();
    // With debug off, parsing a name must write nothing.
    debugEnabled = false;
    parseProgramName("x");
    EXPECT_EQ(diag(), "");
}

}  // namespace
}  // namespace dravix
