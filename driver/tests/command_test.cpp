// Command building and start: splitting, quoting, the echo line, statuses of real children.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command.h"
#include "test_support.h"

namespace dravix {
namespace {

using test::DriverTest;

// Checks the path from a configured command to a finished child: splitting text into words,
// quoting for the echo, reading PROG_ variables and mapping exit statuses. The string functions
// run from tables in plain tests; the others use the DriverTest fixture, where diag() gives the
// captured diagnostics and fatalStatus() the status of a fatal end. Real programs such as sh and
// true are started.
TEST(CommandWords, SplitOnTheSixWhiteSpaceBytesOnly) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    // Quotes and backslashes are ordinary bytes here, so "a b" in quotes still becomes two words.
    // Bytes 0xA0 and 0x85, blanks in some character sets, do not split.
    const Case cases[] = {
        {"", {}},
        {" \t\n\v\f\r", {}},
        {"clang --target=arm", {"clang", "--target=arm"}},
        {"  a\tb\nc\vd\fe\rf  ", {"a", "b", "c", "d", "e", "f"}},
        {"\"a b\" c\\ d", {"\"a", "b\"", "c\\", "d"}},
        {"x\xa0y \x85z", {"x\xa0y", "\x85z"}},
        {"$(X)", {"$(X)"}},
    };
    for (const Case& c : cases) {
        // The word already present must survive, since splitCommand appends.
        std::vector<std::string> words = {"kept"};
        splitCommand(c.text, words);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(words, expected) << "text: " << c.text;
    }
}

TEST(CommandWords, QuotedFormForTheEcho) {
    struct Case {
        std::string argument;
        bool needs;
        std::string quoted;
    };
    // Only a double quote is escaped; backslashes are never doubled, and an empty argument stays
    // empty without quotes.
    const Case cases[] = {
        {"", false, ""},
        {"-c", false, "-c"},
        {"a b.c", true, "\"a b.c\""},
        {"a\"b", true, "\"a\\\"b\""},
        {"\t", true, "\"\t\""},
        {"a\\b", false, "a\\b"},
        {"a\\ b", true, "\"a\\ b\""},
        {"\xa0\x85", false, "\xa0\x85"},
        {"x\ry", true, "\"x\ry\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(needsQuoting(c.argument), c.needs) << c.argument;
        EXPECT_EQ(quoteArgument(c.argument), c.quoted) << c.argument;
    }
}

class CommandRunTest : public DriverTest {};

TEST_F(CommandRunTest, ProgramCommandRequiresTheRawValueAndExpandsIt) {
    ConfigVars vars;
    currentConfigFile = "conf";
    vars.set("PROG_cc", "$(CC) -O2");
    vars.set("CC", "gcc");
    EXPECT_EQ(programCommand(vars, "cc"), "gcc -O2");
    // The raw value is not empty, so the requirement is met even though its expansion is.
    vars.set("PROG_c++", "$(NOTHING)");
    EXPECT_EQ(programCommand(vars, "c++"), "");
    EXPECT_EQ(fatalStatus([&] { programCommand(vars, "GCC"); }), 1);
    EXPECT_EQ(diag(), "[t] Error: 'PROG_GCC' must be defined\n[t] ... in config file 'conf'\n");
}

TEST_F(CommandRunTest, ChildStatusesAreMapped) {
    struct Case {
        const char* script;
        int status;
    };
    // Statuses 2 and 3 become 1, while 4 and 255 pass through. A child killed by a signal gives
    // 128 plus its number: 9 for KILL makes 137, 15 for TERM makes 143.
    const Case cases[] = {
        {"exit 0", 0}, {"exit 1", 1},   {"exit 2", 1},          {"exit 3", 1},
        {"exit 4", 4}, {"exit 255", 255}, {"kill -KILL $$", 137}, {"kill -TERM $$", 143},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runProgram({"sh", "-c", c.script}, false), c.status) << c.script;
    }
    EXPECT_EQ(diag(), "");
}

TEST_F(CommandRunTest, EchoQuotesEveryWordAndEndsWithABlank) {
    EXPECT_EQ(runProgram({"true", "--target=arm", "-c", "a b.c", "", "q\"x"}, true), 0);
    // Each word is followed by one blank, so the empty argument shows as two blanks in a row.
    EXPECT_EQ(diag(), "true --target=arm -c \"a b.c\"  \"q\\\"x\" \n");
    clearDiag();
    debugEnabled = true;
    // Without the second argument the echo follows debugEnabled.
    EXPECT_EQ(runProgram({"true", "x y"}), 0);
    EXPECT_EQ(diag(), "true \"x y\" \n");
}

TEST_F(CommandRunTest, StartFailuresEndTheRun) {
    currentConfigFile = "conf";
    struct Case {
        std::vector<std::string> words;
        const char* message;
    };
    // A missing program, a device and a directory share one message. Only the empty word list
    // names the config file.
    const Case cases[] = {
        {{"dravix-no-such-program-x", "a"}, "[t] Error: Cannot execute program 'dravix-no-such-program-x'\n"},
        {{"/dev/null"}, "[t] Error: Cannot execute program '/dev/null'\n"},
        {{"/"}, "[t] Error: Cannot execute program '/'\n"},
        {{}, "[t] Error: no program to execute\n[t] ... in config file 'conf'\n"},
    };
    for (const Case& c : cases) {
        clearDiag();
        EXPECT_EQ(fatalStatus([&] { runProgram(c.words, false); }), 1);
        EXPECT_EQ(diag(), c.message);
    }
}

}  // namespace
}  // namespace dravix
