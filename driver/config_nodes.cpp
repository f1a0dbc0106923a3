// Running the statements and testing the conditions of a configuration text.
#include "config_nodes.h"

#include <cstdio>

#include "driver_diagnostics.h"

namespace dravix {

// Executes parsed configuration statements in text order against one shared ConfigVars. Because
// conditions are tested and printed texts expanded at that moment, a statement sees the
// assignments made before it. Assignments store their values unexpanded, so references inside them
// are resolved when the variable is read.
void CPNodeList::eval(ConfigVars& vars) {
    for (auto& node : nodes) node->eval(vars);
}

void CPCondNode::eval(ConfigVars& vars) {
    if (condition->eval(vars)) statement->eval(vars);
}

void CPPrint::eval(ConfigVars& vars) {
    std::string out;
    vars.expand(out, text.c_str());
    std::printf("%s\n", out.c_str());
}

void CPDebug::eval(ConfigVars& vars) {
    std::string out;
    vars.expand(out, text.c_str());
    logMessage("%s", out.c_str());
}

void CPError::eval(ConfigVars& vars) {
    std::string out;
    vars.expand(out, text.c_str());
    fatalError("%s", out.c_str());
}

// The text is used as a variable name as it stands, without expansion.
void CPRequire::eval(ConfigVars& vars) { vars.require(text); }

void CPAssign::eval(ConfigVars& vars) {
    switch (op) {
        case Set: vars.set(name, value); break;
        case SetDefault: vars.setDefault(name, value); break;
        case Append: vars.append(name, value); break;
        default: break;
    }
}

// Evaluation stops at the first false operand; without operands the result is true.
bool CPConditionAnd::eval(ConfigVars& vars) {
    for (auto& operand : operands) {
        if (!operand->eval(vars)) return false;
    }
    return true;
}

// Evaluation stops at the first true operand; without operands the result is false.
bool CPConditionOr::eval(ConfigVars& vars) {
    for (auto& operand : operands) {
        if (operand->eval(vars)) return true;
    }
    return false;
}

bool CPConditionNot::eval(ConfigVars& vars) { return !operand->eval(vars); }

bool CPCompare::eval(ConfigVars& vars) {
    std::string value;
    // The test is on the expanded value: a variable holding $(X) counts as false when X is empty.
    vars.get(value, name);
    return !value.empty();
}

}  // namespace dravix
