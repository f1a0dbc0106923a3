// Variable store: expansion, environment fallback, assignment operators, order and bounds.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config_vars.h"
#include "test_support.h"

namespace dravix {
namespace {

using test::DriverTest;
using test::EnvGuard;

class ConfigVarsTest : public DriverTest {
protected:
    // "<prefix><i><suffix>", built by appending (a chain of + trips a false -Wrestrict at -O3).
    static std::string numbered(const char* prefix, size_t i, const char* suffix = "") {
        std::string name = prefix;
        name += std::to_string(i);
        name += suffix;
        return name;
    }
    std::string expanded(const std::string& text) {
        std::string out;
        vars.expand(out, text.c_str());
        return out;
    }
    std::string value(const std::string& name) {
        std::string out;
        vars.get(out, name);
        return out;
    }
    ConfigVars vars;
};

TEST_F(ConfigVarsTest, ExpansionForms) {
    vars.set("B", "1");
    vars.set("A$(B", "inner");
    vars.set(" B", "");
    struct Case {
        const char* text;
        const char* result;
    };
    const Case cases[] = {
        {"a$(B)c", "a1c"},       {"$x", "$x"},         {"$$(B)", "$1"},
        {"x$(B", "x1"},          {"x$(B)y$(B", "x1y1"}, {"$(A$(B))", "inner)"},
        {"$( B)", ""},           {"$()", ""},           {"$", "$"},
        {"$(", ""},              {"($(B))", "(1)"},     {"$(UNSET)z", "z"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(expanded(c.text), c.result) << "text: " << c.text;
}

TEST_F(ConfigVarsTest, ValuesExpandAtReadTime) {
    vars.set("A", "$(B)");
    EXPECT_EQ(value("A"), "");
    vars.set("B", "1");
    EXPECT_EQ(value("A"), "1");
    vars.set("B", "2");
    EXPECT_EQ(value("A"), "2");
    vars.set("C", "$(A)$(A)$(B)");
    EXPECT_EQ(value("C"), "222");
}

TEST_F(ConfigVarsTest, EnvironmentFallbackOnlyForUnsetOkapNames) {
    EnvGuard a("OKAP_T_A", "from-env");
    EnvGuard b("X_OKAP_Y", "never");
    EnvGuard c("okap_T_A", "never");
    EXPECT_EQ(value("OKAP_T_A"), "from-env");
    EXPECT_EQ(value("X_OKAP_Y"), "");
    EXPECT_EQ(value("okap_T_A"), "");
    EXPECT_EQ(value("OKAP_T_UNSET_IN_ENV"), "");
    vars.set("OKAP_T_A", "");
    EXPECT_EQ(value("OKAP_T_A"), "");  // an empty entry hides the environment
    vars.set("OKAP_T_A", "store");
    EXPECT_EQ(value("OKAP_T_A"), "store");
}

TEST_F(ConfigVarsTest, AppendAndSetDefaultConsultOnlyTheStore) {
    EnvGuard env("OKAP_T_B", "env");
    struct Case {
        const char* name;
        const char* before;  // nullptr: no entry
        char op;             // '+' append, '?' setDefault
        const char* value;
        const char* after;
    };
    const Case cases[] = {
        {"N", nullptr, '+', "a", "a"},
        {"N", "a", '+', "a", "a a"},
        {"N", "a a", '+', "a", "a a a"},
        {"N", "a", '+', "", "a "},
        {"N", "", '+', "a", "a"},
        {"OKAP_T_B", nullptr, '+', "x", "x"},
        {"N", "", '?', "v", "v"},
        {"N", "keep", '?', "v", "keep"},
        {"N", nullptr, '?', "v", "v"},
        {"OKAP_T_B", nullptr, '?', "mine", "mine"},
    };
    for (const Case& c : cases) {
        ConfigVars store;
        if (c.before) store.set(c.name, c.before);
        if (c.op == '+') store.append(c.name, c.value);
        if (c.op == '?') store.setDefault(c.name, c.value);
        EXPECT_STREQ(store.getRaw(c.name), c.after) << c.name << " " << c.op << " " << c.value;
    }
    ConfigVars store;
    store.setDefault("OKAP_T_B", "");  // creates an empty entry, which hides the environment
    EXPECT_STREQ(store.getRaw("OKAP_T_B"), "");
}

TEST_F(ConfigVarsTest, RequireTestsTheRawValue) {
    EnvGuard env("OKAP_T_C", "x");
    vars.set("R", "$(UNDEFINED)");
    vars.set("E", "");
    currentConfigFile = "conf/default";
    EXPECT_EQ(fatalStatus([&] { vars.require("R"); }), std::nullopt);
    EXPECT_EQ(fatalStatus([&] { vars.require("OKAP_T_C"); }), std::nullopt);
    EXPECT_EQ(diag(), "");
    for (const char* name : {"E", "NEVER", "A B"}) {
        clearDiag();
        EXPECT_EQ(fatalStatus([&] { vars.require(name); }), 1);
        EXPECT_EQ(diag(), std::string("[t] Error: '") + name +
                              "' must be defined\n[t] ... in config file 'conf/default'\n");
    }
}

TEST_F(ConfigVarsTest, SelfReferenceEndsTheRunAsConfigurationError) {
    currentConfigFile = "c";
    struct Case {
        std::vector<std::pair<std::string, std::string>> values;
        const char* read;
        const char* message;
    };
    const Case cases[] = {
        {{{"A", "$(A)"}}, "A", "'A' refers to itself"},
        {{{"A", "x$(B)"}, {"B", "y$(A)"}}, "A", "'A' refers to itself"},
        {{{"A", "$(B)"}, {"B", "$(C)"}, {"C", "$(B)"}}, "A", "'B' refers to itself"},
    };
    for (const Case& c : cases) {
        ConfigVars store;
        for (const auto& [n, v] : c.values) store.set(n, v);
        clearDiag();
        std::string out;
        EXPECT_EQ(fatalStatus([&] { store.get(out, c.read); }), 1);
        EXPECT_EQ(diag(), std::string("[t] Error: ") + c.message + "\n[t] ... in config file 'c'\n");
    }
    EnvGuard env("OKAP_T_SELF", "<$(OKAP_T_SELF)>");
    EXPECT_EQ(fatalStatus([&] { value("OKAP_T_SELF"); }), 1);
}

TEST_F(ConfigVarsTest, RepeatedUseOfOneVariableIsNotACycle) {
    vars.set("X", "x");
    vars.set("Y", "$(X)$(X)");
    vars.set("Z", "$(Y)-$(Y)");
    EXPECT_EQ(value("Z"), "xx-xx");
}

// Chains of distinct variables expand to any depth, past the spare lookups too: the expansion
// keeps its own stack, so neither the call stack (ASan's larger frames included) nor a depth
// bound stops them. Closing such a chain anywhere makes a cycle, which is refused.
TEST_F(ConfigVarsTest, LongChainsExpandAndCyclesInThemAreRefused) {
    const size_t links = 2 * kSpareExpansionLookups;
    for (size_t i = 0; i < links; ++i) {
        // Every tenth link leaves its name unclosed: the text ends there all the same.
        vars.set(numbered("V", i), numbered("x$(V", i + 1, i % 10 == 9 ? "" : ")"));
    }
    vars.set(numbered("V", links), "end");
    EXPECT_EQ(value("V0"), std::string(links, 'x') + "end");
    EXPECT_EQ(expanded(numbered("<$(V", links - 10, ")>")), "<xxxxxxxxxxend>");

    vars.set(numbered("V", links), "$(V5000)");
    currentConfigFile = "c";
    clearDiag();
    EXPECT_EQ(fatalStatus([&] { value("V0"); }), 1);
    EXPECT_EQ(diag(), "[t] Error: 'V5000' refers to itself\n[t] ... in config file 'c'\n");
}

// Variables each using the next twice, down to one byte: 2^n expansions of the last one, twice as
// many lookups as bytes of output, so the lookup bound admits every such doubling that the 16 MiB
// output bound admits (24 levels; the test stops at 17, 128 KiB, for time under the sanitizers).
TEST_F(ConfigVarsTest, DoubleUseExpandsWithTwoLookupsPerByte) {
    for (size_t levels : {16, 17}) {
        ConfigVars v;
        for (size_t i = 0; i < levels; ++i) {
            v.set(numbered("V", i), numbered("$(V", i + 1, ")") + numbered("$(V", i + 1, ")"));
        }
        v.set(numbered("V", levels), "x");
        std::string out;
        v.get(out, "V0");
        EXPECT_EQ(out, std::string(size_t{1} << levels, 'x')) << levels;
    }
}

// Each level doubles the work: lookups that bring no output, or output past the byte bound, end the
// run, and the message names the variable whose expansion was asked for, not the one at hand.
TEST_F(ConfigVarsTest, RepeatedUseIsBoundedInLookupsAndBytes) {
    // 2^40 lookups of an empty value would never finish.
    ConfigVars lookups;
    lookups.set("D0", "");
    for (size_t i = 1; i <= 40; ++i) {
        lookups.set(numbered("D", i), numbered("$(D", i - 1, ")") + numbered("$(D", i - 1, ")"));
    }
    // 2^20 copies of 1000 bytes.
    ConfigVars bytes;
    bytes.set("G0", std::string(1000, 'g'));
    for (size_t i = 1; i <= 20; ++i) {
        bytes.set(numbered("G", i), numbered("$(G", i - 1, ")") + numbered("$(G", i - 1, ")"));
    }
    struct Case {
        const char* what;
        std::function<void(std::string&)> read;
        const char* message;
    } cases[] = {
        {"get D40", [&](std::string& out) { lookups.get(out, "D40"); }, "expansion of 'D40' is too large"},
        {"text naming D40", [&](std::string& out) { lookups.expand(out, "a $(D40)"); },
         "expansion of 'D40' is too large"},
        {"get G20", [&](std::string& out) { bytes.get(out, "G20"); }, "expansion of 'G20' is too large"},
        {"text naming G20", [&](std::string& out) { bytes.expand(out, "$(G0) $(G20)"); },
         "expansion of 'G20' is too large"},
    };
    for (const Case& c : cases) {
        clearDiag();
        std::string out;
        EXPECT_EQ(fatalStatus([&] { c.read(out); }), 1) << c.what;
        EXPECT_NE(diag().find(c.message), std::string::npos) << c.what << ": " << diag();
    }
}

TEST_F(ConfigVarsTest, DebugTraceOfLookupsAndSets) {
    debugEnabled = true;
    vars.set("A", "$(B)");
    vars.set("B", "1");
    clearDiag();
    EXPECT_EQ(value("A"), "1");
    vars.set("C", "%s %d");
    EXPECT_EQ(diag(),
              "[t] -- [ConfigVars::getRaw] A => $(B)\n"
              "[t] -- [ConfigVars::getRaw] B => 1\n"
              "[t] -- [ConfigVars::set] C = %s %d\n");
    clearDiag();
    vars.append("C", "x");
    vars.setDefault("C", "y");
    EXPECT_EQ(diag(), "");
    vars.erase("C");
    EXPECT_EQ(diag(), "[t] -- [ConfigVars::erase] C = %s %d x\n");
    EXPECT_STREQ(vars.getRaw("C"), "");
}

TEST_F(ConfigVarsTest, DumpListsNamesInByteOrderPaddedAndCut) {
    for (const char* name : {"b", "A", "a", "_u", "VERY_LONG_NAME_OVER_16", "\xc3\xa9"}) vars.set(name, "v");
    vars.set("a", "$(b)$(b)");
    testing::internal::CaptureStdout();
    vars.dump();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "A                = v\n"
              "VERY_LONG_NAME_O = v\n"
              "_u               = v\n"
              "a                = vv\n"
              "b                = v\n"
              "\xc3\xa9               = v\n");
}

}  // namespace
}  // namespace dravix
