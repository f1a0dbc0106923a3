// Configuration language: tokens, statements, condition trees and parse-error positions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_parser.h"
#include "test_support.h"

namespace dravix {
namespace {

using test::DriverTest;

// Drives nextToken over the text with one moving cursor and writes each kind number, adding the
// text for identifiers. The later helpers do the same for whole programs: parse, turn the result
// into a string, compare. The bound of 20 tokens makes a tokenizer that fails to reach the end
// show up as a mismatch, not as a hang.
std::string tokenList(const std::string& text) {
    CPParser parser(text.data(), text.data() + text.size());
    const char* cursor = parser.start;
    std::string out;
    for (int i = 0; i < 20; ++i) {
        parser.nextToken(cursor);
        if (!out.empty()) out += ' ';
        out += std::to_string(parser.kind);
        if (parser.kind == CPTokIdent) out += ":" + parser.text;
        if (parser.kind == CPTokEnd) break;
    }
    return out;
}

TEST(ConfigTokens, KindsAndIdentifierTexts) {
    struct Case {
        std::string text;
        std::string tokens;  // kind numbers, identifiers with their text
    };
    // A plus sign may belong to an identifier, so X+=1 reads as X+ followed by kind 8, while X +=
    // 1 gives X and kind 7. A + or ? that starts no operator takes the next character with it: +x
    // is a single token of kind 1. Newlines, NUL and other bytes outside the language also give
    // kind 1, one token per byte. The NUL row passes its length because a plain literal would end
    // at the NUL.
    const Case cases[] = {
        {"", "0"},
        {" \t\v\f\r", "0"},
        {"X+=1", "2:X+ 8 2:1 0"},
        {"X += 1", "2:X 7 2:1 0"},
        {"X ?= 1", "2:X 9 2:1 0"},
        {"PROG_c++ -X 9 C++ _a", "2:PROG_c++ 2:-X 2:9 2:C++ 2:_a 0"},
        {"[A&!B|(C)]", "3 2:A 11 10 2:B 12 5 2:C 6 4 0"},
        {"a\nb", "2:a 1 2:b 0"},
        {"+", "1 0"},
        {"?", "1 0"},
        {"+x", "1 0"},
        {"? =", "1 8 0"},
        {"#$\"\x80\xff", "1 1 1 1 1 0"},
        {"a\xc3\xa9z", "2:a 1 1 2:z 0"},
        {std::string("a\0b", 3), "2:a 1 2:b 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(tokenList(c.text), c.tokens) << "text: " << c.text;
}

TEST(ConfigTokens, RestOfLineIsRawAndTrimmed) {
    struct Case {
        std::string text;  // starts right after the operator
        std::string value;
        size_t cursorAfter;
    };
    // The cursor moves past the newline but the value excludes it: in the first row the newline is
    // at offset 9 and the cursor ends at 10. Without a newline it stops at the end of the text. A
    // # stays in the value, and a carriage return before the newline is trimmed.
    const Case cases[] = {
        {" 1 # note\nnext", "1 # note", 10},
        {" a b  c  ", "a b  c", 9},
        {"", "", 0},
        {"   ", "", 3},
        {" a\r\nb", "a", 4},
        {"\t$(X) [=] \"q\" \\", "$(X) [=] \"q\" \\", 15},
        {"\n", "", 1},
    };
    for (const Case& c : cases) {
        CPParser parser(c.text.data(), c.text.data() + c.text.size());
        const char* cursor = parser.start;
        EXPECT_EQ(parser.restOfLine(cursor), c.value) << "text: " << c.text;
        EXPECT_EQ(static_cast<size_t>(cursor - parser.start), c.cursorAfter) << "text: " << c.text;
    }
}

// Declared ahead because describeList and describe call each other for nested conditions.
std::string describe(const CPCondition& c);

std::string describeList(const char* kind, const std::vector<CPConditionPtr>& operands) {
    std::string out = std::string(kind) + "(";
    for (size_t i = 0; i < operands.size(); ++i) {
        if (i > 0) out += ',';
        out += describe(*operands[i]);
    }
    return out + ")";
}

// A condition type not handled here becomes "?", which makes the comparison fail visibly.
std::string describe(const CPCondition& c) {
    if (auto* a = dynamic_cast<const CPConditionAnd*>(&c)) return describeList("And", a->operands);
    if (auto* o = dynamic_cast<const CPConditionOr*>(&c)) return describeList("Or", o->operands);
    if (auto* n = dynamic_cast<const CPConditionNot*>(&c)) return "Not(" + describe(*n->operand) + ")";
    if (auto* v = dynamic_cast<const CPCompare*>(&c)) return v->name;
    return "?";
}

std::string describe(const CPNode& n) {
    if (auto* c = dynamic_cast<const CPCondNode*>(&n)) {
        return "[" + describe(*c->condition) + "]" + describe(*c->statement);
    }
    // The operator number is part of the text: 0 for =, 1 for ?=, 2 for +=.
    if (auto* a = dynamic_cast<const CPAssign*>(&n)) {
        return "Assign" + std::to_string(a->op) + "(" + a->name + "|" + a->value + ")";
    }
    if (auto* p = dynamic_cast<const CPPrint*>(&n)) return "Print(" + p->text + ")";
    if (auto* d = dynamic_cast<const CPDebug*>(&n)) return "Debug(" + d->text + ")";
    if (auto* e = dynamic_cast<const CPError*>(&n)) return "Error(" + e->text + ")";
    if (auto* r = dynamic_cast<const CPRequire*>(&n)) return "Require(" + r->text + ")";
    return "?";
}

std::string parseAll(const std::string& text) {
    auto program = parseConfigProgram(text.data(), text.data() + text.size());
    std::string out;
    for (const auto& node : program->nodes) out += (out.empty() ? "" : "; ") + describe(*node);
    return out;
}

TEST(ConfigParser, StatementsAndConditionTrees) {
    struct Case {
        std::string text;
        std::string tree;
    };
    // & binds tighter than |, so A&B|C&D becomes an Or of two Ands. Parentheses keep their own
    // node even where the operator is the same: A|(B|C) is Or(A,Or(B,C)). Pairs of ! cancel out,
    // so !!!A leaves one Not. A statement word wins over an assignment, so print = 1 prints "= 1",
    // while printx is an ordinary variable.
    const Case cases[] = {
        {"", ""},
        {"\n  \n# only a comment\n\t# another", ""},
        {"X=1\nX =1\nX= 1\nX\t=\t1", "Assign0(X|1); Assign0(X|1); Assign0(X|1); Assign0(X|1)"},
        {"X+=1\nX += 1\nX ?= 1", "Assign0(X+|1); Assign2(X|1); Assign1(X|1)"},
        {"X = 1 # note\nY =\nZ =   ", "Assign0(X|1 # note); Assign0(Y|); Assign0(Z|)"},
        {"print = 1\nprintx = 1", "Print(= 1); Assign0(printx|1)"},
        {"debug  d \nrequire A B\nerror stop $(X)", "Debug(d); Require(A B); Error(stop $(X))"},
        {"[A]print x\n[ A ]\tprint x", "[A]Print(x); [A]Print(x)"},
        {"[print] x=1", "[print]Assign0(x|1)"},
        {"[A&B|C&D] x=1", "[Or(And(A,B),And(C,D))]Assign0(x|1)"},
        {"[A|(B|C)] x=1", "[Or(A,Or(B,C))]Assign0(x|1)"},
        {"[(A&B)&C] x=1", "[And(And(A,B),C)]Assign0(x|1)"},
        {"[!!A] x=1\n[!!!A] x=1\n[!(A)] x=1\n[((A))] x=1",
         "[A]Assign0(x|1); [Not(A)]Assign0(x|1); [Not(A)]Assign0(x|1); [A]Assign0(x|1)"},
        {"[!A & !(B|C)] x=1", "[And(Not(A),Not(Or(B,C)))]Assign0(x|1)"},
        {"x=1\r\n# c\r\ny=2\r\n", "Assign0(x|1); Assign0(y|2)"},
        {"x=1\n#last comment without newline", "Assign0(x|1)"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseAll(c.text), c.tree) << "text: " << c.text;
}

class ConfigParseErrors : public DriverTest {
protected:
    void SetUp() override {
        // The base set-up clears currentConfigFile, so the name has to be set after it.
        DriverTest::SetUp();
        currentConfigFile = "cfg";
    }
};

TEST_F(ConfigParseErrors, ReportLineColumnAndExpectedText) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The column is one past the last character the failing token took: in "Print x" the x is in
    // column 7 and column 8 is reported. A newline is reported at its own position, so [A]
    // followed by a newline gives column 4. In "X ? = 1" the lone ? in column 3 also takes the
    // space, which gives column 5.
    const Case cases[] = {
        {"X ? = 1", "line 1, column 5 (expected =, +=, or ?=)"},
        {"X", "line 1, column 2 (expected =, +=, or ?=)"},
        {"Print x", "line 1, column 8 (expected =, +=, or ?=)"},
        {"[A]\nprint x", "line 1, column 4 (expected <id>)"},
        {"[A] [B] x=1", "line 1, column 6 (expected <id>)"},
        {"[A &\nB] x=1", "line 1, column 5 (expected <id> or ()"},
        {"[] x=1", "line 1, column 3 (expected <id> or ()"},
        {"[A x=1", "line 1, column 5 (expected ])"},
        {"[(A|B] x=1", "line 1, column 7 (expected ))"},
        {"X=1\n\n  ]", "line 3, column 4 (expected <id>)"},
        {"[", "line 1, column 2 (expected <id> or ()"},
        {"+x", "line 1, column 3 (expected <id>)"},
        {"a=1\nb\n", "line 2, column 2 (expected =, +=, or ?=)"},
        {"x=1\n$(y)=2", "line 2, column 2 (expected <id>)"},
        {"[A]", "line 1, column 4 (expected <id>)"},
    };
    for (const Case& c : cases) {
        clearDiag();
        auto status = fatalStatus([&] { parseConfigProgram(c.text.data(), c.text.data() + c.text.size()); });
        EXPECT_EQ(status, 1) << "text: " << c.text;
        EXPECT_EQ(diag(), "[t] Error: " + c.message + "\n[t] ... in config file 'cfg'\n") << "text: " << c.text;
    }
}

TEST_F(ConfigParseErrors, DeepParenthesesEndTheRunInsteadOfOverflowingTheStack) {
    std::string deep = "[" + std::string(200000, '(') + "A" + std::string(200000, ')') + "] x=1";
    auto status = fatalStatus([&] { parseConfigProgram(deep.data(), deep.data() + deep.size()); });
    EXPECT_EQ(status, 1);
    // The bracket is in column 1, so the first parenthesis beyond the limit is in column 2 +
    // kMaxConditionDepth, and the report points one past it.
    std::string column = std::to_string(2 + kMaxConditionDepth + 1);
    EXPECT_EQ(diag(), "[t] Error: line 1, column " + column + " (expected at most " +
                          std::to_string(kMaxConditionDepth) + " nested parentheses)\n[t] ... in config file 'cfg'\n");

    // Exactly kMaxConditionDepth levels must still parse, which fixes the limit from both sides.
    std::string limit = "[" + std::string(kMaxConditionDepth, '(') + "A" +
                        std::string(kMaxConditionDepth, ')') + "] x=1";
    EXPECT_EQ(parseConfigProgram(limit.data(), limit.data() + limit.size())->nodes.size(), 1u);
}

TEST_F(ConfigParseErrors, ErrorOnALaterLineRunsNothing) {
    ConfigVars vars;
    testing::internal::CaptureStdout();
    // The whole text is parsed before its first statement runs, so the bad third line keeps the
    // print from writing and X from being set.
    auto status = fatalStatus([&] { parseAndEvalConfigFile("print before\nX = 1\n]", vars); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status, 1);
    EXPECT_STREQ(vars.getRaw("X"), "");
}

}  // namespace
}  // namespace dravix
