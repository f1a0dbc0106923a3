// Statement and condition nodes of a parsed configuration text. Each node evaluates itself
// against the variable store; texts are kept raw and expanded only when the node runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config_vars.h"

namespace dravix {

// Forms the tree that the parser builds and the run evaluates: statements derive from CPNode,
// conditions from CPCondition. Parents own their children through unique_ptr, so destroying the
// top CPNodeList frees the whole tree. Evaluation takes the store by reference, and statements act
// through their effects on it or on the output, while conditions return a bool.
class CPNode {
public:
    virtual ~CPNode() = default;
    virtual void eval(ConfigVars& vars) = 0;
};

class CPCondition {
public:
    virtual ~CPCondition() = default;
    virtual bool eval(ConfigVars& vars) = 0;
};

using CPNodePtr = std::unique_ptr<CPNode>;
using CPConditionPtr = std::unique_ptr<CPCondition>;

// Runs its nodes in vector order, which is the order of the text.
class CPNodeList : public CPNode {
public:
    void eval(ConfigVars& vars) override;
    std::vector<CPNodePtr> nodes;
};

// Both pointers must be set, because eval follows them without a test.
class CPCondNode : public CPNode {
public:
    CPCondNode(CPConditionPtr c, CPNodePtr s) : condition(std::move(c)), statement(std::move(s)) {}
    void eval(ConfigVars& vars) override;
    CPConditionPtr condition;
    CPNodePtr statement;
};

// The four keyword statements carry the rest of their line.
class CPPrint : public CPNode {
public:
    explicit CPPrint(std::string t) : text(std::move(t)) {}
    void eval(ConfigVars& vars) override;
    std::string text;
};

class CPDebug : public CPNode {
public:
    explicit CPDebug(std::string t) : text(std::move(t)) {}
    void eval(ConfigVars& vars) override;
    std::string text;
};

// Running this node ends the run with the expanded text as the message.
class CPError : public CPNode {
public:
    explicit CPError(std::string t) : text(std::move(t)) {}
    void eval(ConfigVars& vars) override;
    std::string text;
};

// The text is the name of the variable that must have a non-empty raw value.
class CPRequire : public CPNode {
public:
    explicit CPRequire(std::string t) : text(std::move(t)) {}
    void eval(ConfigVars& vars) override;
    std::string text;
};

// The value stays raw, so A = $(B) picks up a B that is assigned later.
class CPAssign : public CPNode {
public:
    enum Op : int32_t { Set = 0, SetDefault = 1, Append = 2 };
    CPAssign(int32_t o, std::string n, std::string v) : op(o), name(std::move(n)), value(std::move(v)) {}
    void eval(ConfigVars& vars) override;
    // Holds one of the Op values; eval ignores other numbers.
    int32_t op;
    std::string name;
    std::string value;
};

// The parser builds this for two or more operands; a single one is used directly.
class CPConditionAnd : public CPCondition {
public:
    bool eval(ConfigVars& vars) override;
    std::vector<CPConditionPtr> operands;
};

class CPConditionOr : public CPCondition {
public:
    bool eval(ConfigVars& vars) override;
    std::vector<CPConditionPtr> operands;
};

class CPConditionNot : public CPCondition {
public:
    explicit CPConditionNot(CPConditionPtr o) : operand(std::move(o)) {}
    bool eval(ConfigVars& vars) override;
    CPConditionPtr operand;
};

// True when the named variable expands to something non-empty; the text itself is not compared, so
// even "false" counts as true.
class CPCompare : public CPCondition {
public:
    explicit CPCompare(std::string n) : name(std::move(n)) {}
    bool eval(ConfigVars& vars) override;
    std::string name;
};

}  // namespace dravix
