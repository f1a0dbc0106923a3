// Lexer and parser of the configuration language: one statement per line, an optional
// condition prefix in brackets, assignments and the keywords print, debug, require, error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config_nodes.h"
#include "config_vars.h"

namespace dravix {

enum CPTokenKind : int {
    CPTokEnd = 0,
    CPTokInvalid = 1,
    CPTokIdent = 2,
    CPTokLBracket = 3,
    CPTokRBracket = 4,
    CPTokLParen = 5,
    CPTokRParen = 6,
    CPTokPlusAssign = 7,
    CPTokAssign = 8,
    CPTokDefaultAssign = 9,
    CPTokNot = 10,
    CPTokAnd = 11,
    CPTokOr = 12,
};

// Parentheses nest at most this deep in a condition; each level is one level of recursion.
constexpr int kMaxConditionDepth = 100;

class CPParser {
public:
    CPParser(const char* s, const char* e) : start(s), end(e) {}

    // Reads the next token into kind and text; the cursor ends just after it.
    void nextToken(const char*& cursor);
    // The rest of the line, trailing white space cut; the cursor ends at the next line.
    std::string restOfLine(const char*& cursor);
    // Parses one conjunction; returns with the token after it already read.
    CPConditionPtr parseCondition(const char*& cursor);
    // Reports "line L, column C (expected ...)" for the position and ends the run.
    [[noreturn]] void error(const char* position, const char* expected);

    const char* start;
    const char* end;
    CPTokenKind kind = CPTokEnd;
    std::string text;

private:
    CPConditionPtr parseUnary(const char*& cursor);
    CPConditionPtr parseAlternatives(const char*& cursor);
    int depth_ = 0;
};

// The byte classes of the language; bytes 0x80-0xFF belong to none of them.
bool isConfigSpace(unsigned char c);
bool isConfigAlnum(unsigned char c);

std::unique_ptr<CPNodeList> parseConfigProgram(const char* start, const char* end);

// Parses the whole text, then runs it against vars. A parse error runs nothing.
void parseAndEvalConfigFile(std::string_view text, ConfigVars& vars);

}  // namespace dravix
