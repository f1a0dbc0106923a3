// Variable store of the configuration language: raw values by name, expanded when read.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace dravix {

// Bounds on one expansion. A variable met again while its own value is being expanded is a cycle
// and refused outright; chains of distinct variables expand to any depth. What stays bounded is
// the work of values that use one variable many times (each level doubling it): one expansion may
// produce at most kMaxExpansionBytes, and look up as many variables as the stored values hold
// references, plus kLookupsPerByte per byte it has produced, plus kSpareExpansionLookups. A value
// that uses the one below it twice takes two lookups per byte of a non-empty base, so every such
// doubling that fits the output bound also fits the lookup bound; lookups that bring no output
// (empty values) are bounded by the spare.
constexpr size_t kSpareExpansionLookups = 100000;
constexpr size_t kLookupsPerByte = 2;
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
    // Appends the expansion of text, or with name set of that variable's value, to out.
    void expandFrom(std::string& out, const char* text, const std::string* name) const;
    void refsChanged(const std::string& before, const std::string& after);

    std::map<std::string, std::string> vars_;
    size_t refs_ = 0;  // "$(" in all stored values: the lookups a chain through them can need
};

}  // namespace dravix
