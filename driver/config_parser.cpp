// Configuration language: tokens, statements, condition prefixes and parse-error positions.
#include "config_parser.h"

#include <string>

#include "driver_diagnostics.h"

namespace dravix {

namespace {

// Parses configuration text into statement nodes, then runs them. parseConfigProgram moves one
// cursor through the text; nextToken leaves the current token in kind and text, and the condition
// code decides by it. Conditions use recursive descent, with '|' binding loosest, then '&', then
// '!'. A newline is not a blank here but an invalid token, so a condition and its statement must
// share a line. A syntax error ends the run, so callers get no failed result to handle.
bool isBlank(unsigned char c) { return c != '\n' && isConfigSpace(c); }
bool isIdentStart(unsigned char c) { return isConfigAlnum(c) || c == '_' || c == '-'; }
bool isIdentChar(unsigned char c) { return isIdentStart(c) || c == '+'; }

const char kExpectId[] = "<id>";
const char kExpectPrimary[] = "<id> or (";
const char kExpectOperator[] = "=, +=, or ?=";
const std::string kExpectShallower = "at most " + std::to_string(kMaxConditionDepth) + " nested parentheses";

// Several alternatives form an Or; one stands alone.
CPConditionPtr joinAlternatives(std::vector<CPConditionPtr> alternatives) {
    if (alternatives.size() == 1) return std::move(alternatives.front());
    auto any = std::make_unique<CPConditionOr>();
    any->operands = std::move(alternatives);
    return any;
}

// A statement of one of the four keywords, which takes the rest of the line; null otherwise.
CPNodePtr keywordStatement(CPParser& parser, const char*& cursor) {
    // This reference stays good because restOfLine leaves parser.text alone.
    const std::string& word = parser.text;
    // Keywords win over assignments: "print = x" prints "= x".
    if (word == "print") return std::make_unique<CPPrint>(parser.restOfLine(cursor));
    if (word == "debug") return std::make_unique<CPDebug>(parser.restOfLine(cursor));
    if (word == "require") return std::make_unique<CPRequire>(parser.restOfLine(cursor));
    if (word == "error") return std::make_unique<CPError>(parser.restOfLine(cursor));
    return nullptr;
}

}  // namespace

bool isConfigSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isConfigAlnum(unsigned char c) {
    // Explicit ranges keep the result independent of the locale, unlike isalnum.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void CPParser::nextToken(const char*& cursor) {
    text.clear();
    while (cursor < end && isBlank(static_cast<unsigned char>(*cursor))) ++cursor;
    // The end is tested before the byte is read, since the text is bounded by end and not by a
    // terminator.
    if (cursor == end) {
        kind = CPTokEnd;
        return;
    }
    unsigned char c = static_cast<unsigned char>(*cursor);
    switch (c) {
        case '[': kind = CPTokLBracket; ++cursor; return;
        case ']': kind = CPTokRBracket; ++cursor; return;
        case '(': kind = CPTokLParen; ++cursor; return;
        case ')': kind = CPTokRParen; ++cursor; return;
        case '!': kind = CPTokNot; ++cursor; return;
        case '&': kind = CPTokAnd; ++cursor; return;
        case '|': kind = CPTokOr; ++cursor; return;
        case '=': kind = CPTokAssign; ++cursor; return;
        case '+':
        case '?':
            // A '+' or '?' as the last byte has no partner, and cursor[1] would lie past the end.
            if (cursor + 1 == end) {
                kind = CPTokInvalid;
                ++cursor;
                return;
            }
            kind = cursor[1] != '=' ? CPTokInvalid : c == '+' ? CPTokPlusAssign : CPTokDefaultAssign;
            cursor += 2;
            return;
        default: break;
    }
    if (!isIdentStart(c)) {
        kind = CPTokInvalid;
        ++cursor;
        return;
    }
    // A name may contain '+' after its first character, so C++ is one token. An append therefore
    // needs a blank before its operator: "A += x" appends to A, while "A+=x" sets a variable named
    // A+.
    const char* first = cursor;
    while (cursor < end && isIdentChar(static_cast<unsigned char>(*cursor))) ++cursor;
    kind = CPTokIdent;
    text.assign(first, cursor);
}

std::string CPParser::restOfLine(const char*& cursor) {
    while (cursor < end && isBlank(static_cast<unsigned char>(*cursor))) ++cursor;
    const char* first = cursor;
    while (cursor < end && *cursor != '\n') ++cursor;
    // Cutting back from the newline also removes a '\r', so lines ending in CRLF give clean
    // values.
    const char* last = cursor;
    while (last > first && isConfigSpace(static_cast<unsigned char>(last[-1]))) --last;
    // Stepping over the newline puts the cursor on the next line; at the end of the text there is
    // none to skip.
    if (cursor < end) ++cursor;
    return std::string(first, last);
}

CPConditionPtr CPParser::parseCondition(const char*& cursor) {
    std::vector<CPConditionPtr> operands;
    // parseUnary has already read the token after its operand, so kind tells whether another '&'
    // follows.
    operands.push_back(parseUnary(cursor));
    while (kind == CPTokAnd) operands.push_back(parseUnary(cursor));
    // A & B & C becomes one node with three operands, and a lone operand is returned without a
    // wrapper.
    if (operands.size() == 1) return std::move(operands.front());
    auto all = std::make_unique<CPConditionAnd>();
    all->operands = std::move(operands);
    return all;
}

CPConditionPtr CPParser::parseUnary(const char*& cursor) {
    bool negate = false;
    nextToken(cursor);
    while (kind == CPTokNot) {
        // Pairs cancel out, so !!A is the same as A, and a long run of '!' costs no recursion.
        negate = !negate;
        nextToken(cursor);
    }
    CPConditionPtr primary;
    if (kind == CPTokIdent) {
        primary = std::make_unique<CPCompare>(text);
    } else if (kind == CPTokLParen) {
        primary = parseAlternatives(cursor);
    } else {
        error(cursor, kExpectPrimary);
    }
    // Moves past the name or the closing ')', giving the callers the token that decides how the
    // condition goes on.
    nextToken(cursor);
    if (negate) return std::make_unique<CPConditionNot>(std::move(primary));
    return primary;
}

// After "(": alternatives up to the closing ")", which stays the current token.
CPConditionPtr CPParser::parseAlternatives(const char*& cursor) {
    // The limit bounds the call stack: the 100th open parenthesis sees depth 99 and passes, the
    // 101st sees 100 and is refused.
    if (depth_ >= kMaxConditionDepth) error(cursor, kExpectShallower.c_str());
    ++depth_;
    std::vector<CPConditionPtr> alternatives;
    alternatives.push_back(parseCondition(cursor));
    while (kind == CPTokOr) alternatives.push_back(parseCondition(cursor));
    if (kind != CPTokRParen) error(cursor, ")");
    // Leaving the level makes the limit count nesting, so parentheses side by side do not add up.
    --depth_;
    return joinAlternatives(std::move(alternatives));
}

void CPParser::error(const char* position, const char* expected) {
    int line = 1;
    int column = 1;
    for (const char* p = start; p < position; ++p) {
        if (*p != '\n') {
            ++column;
        } else if (p + 1 == position) {
            break;
        } else {
            ++line;
            column = 1;
        }
    }
    // The position is normally the cursor after the offending token: "FOO bar" reports column 8,
    // not 5.
    fatalInConfig("line %d, column %d (expected %s)", line, column, expected);
}

std::unique_ptr<CPNodeList> parseConfigProgram(const char* start, const char* end) {
    auto program = std::make_unique<CPNodeList>();
    CPParser parser(start, end);
    const char* cursor = start;
    for (;;) {
        while (cursor < end && isConfigSpace(static_cast<unsigned char>(*cursor))) ++cursor;
        // A '#' starts a comment only where a statement could begin; later in a line it belongs to
        // the value or text.
        if (cursor < end && *cursor == '#') {
            while (cursor < end && *cursor != '\n') ++cursor;
            continue;
        }
        if (cursor == end) break;

        parser.nextToken(cursor);
        CPConditionPtr condition;
        // [A & B | C] gives two alternatives, the conjunction of A and B, and C.
        if (parser.kind == CPTokLBracket) {
            std::vector<CPConditionPtr> alternatives;
            alternatives.push_back(parser.parseCondition(cursor));
            while (parser.kind == CPTokOr) alternatives.push_back(parser.parseCondition(cursor));
            if (parser.kind != CPTokRBracket) parser.error(cursor, "]");
            condition = joinAlternatives(std::move(alternatives));
            // Moves from the ']' to the first word of the statement, which the check below
            // expects.
            parser.nextToken(cursor);
        }
        if (parser.kind != CPTokIdent) parser.error(cursor, kExpectId);

        CPNodePtr statement = keywordStatement(parser, cursor);
        if (!statement) {
            // The name is copied because the next token clears parser.text.
            std::string name = parser.text;
            parser.nextToken(cursor);
            int32_t op = 0;
            switch (parser.kind) {
                case CPTokAssign: op = CPAssign::Set; break;
                case CPTokDefaultAssign: op = CPAssign::SetDefault; break;
                case CPTokPlusAssign: op = CPAssign::Append; break;
                default: parser.error(cursor, kExpectOperator);
            }
            // An empty rest of line is accepted, so "A =" stores an empty value.
            statement = std::make_unique<CPAssign>(op, std::move(name), parser.restOfLine(cursor));
        }
        // Without a prefix the statement goes into the list unwrapped and runs unconditionally.
        if (condition) statement = std::make_unique<CPCondNode>(std::move(condition), std::move(statement));
        program->nodes.push_back(std::move(statement));
    }
    return program;
}

void parseAndEvalConfigFile(std::string_view text, ConfigVars& vars) {
    debugLog("[parseAndEvalConfigFile] Running config program");
    // The nodes hold their own copies of names and values, so running them no longer needs text.
    auto program = parseConfigProgram(text.data(), text.data() + text.size());
    program->eval(vars);
}

}  // namespace dravix
