// Variable store of the configuration language: raw values by name, expanded when read.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dravix {

// Bounds on one expansion: values that refer to themselves are refused outright; these stop
// long chains before the stack runs out, and doubling chains before memory or time runs out.
constexpr size_t kMaxExpansionDepth = 100;
constexpr size_t kMaxExpansionLookups = 100000;
constexpr size_t kMaxExpansionBytes = 16u << 20;

class ConfigVars {
public:
    // Raw value of name: the store's entry, else the environment for "OKAP_" names, else "".
    const char* getRaw(const std::string& name) const;
    // Appends the expanded value of name to out.
    void get(std::string& out, const std::string& name) const;
    // Appends text with every $(NAME) replaced by NAME's expanded value.
    void expand(std::string& out, const char* text) const;
    // Ends the run with a configuration error unless the raw value of name is non-empty.
    void require(const std::string& name) const;

    void set(const std::string& name, const std::string& value);
    void setDefault(const std::string& name, const std::string& value);
    void append(const std::string& name, const std::string& value);
    void erase(const std::string& name);
    // Writes every variable, in name order, with its expanded value to standard output.
    void dump() const;

private:
    struct Expansion {
        std::vector<std::string_view> active;  // names being expanded, outermost first
        size_t lookups = 0;
    };
    void getIn(std::string& out, const std::string& name, Expansion& state) const;
    void expandIn(std::string& out, const char* text, Expansion& state) const;

    std::map<std::string, std::string> vars_;
};

}  // namespace dravix
