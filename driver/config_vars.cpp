// Variable store: assignment operators, environment fallback for OKAP_ names, and the
// $(NAME) expansion, bounded so that a self-reference ends the run as a configuration error.
#include "config_vars.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"

namespace dravix {

namespace {

const char kEnvPrefix[] = "OKAP_";
const char kTooLarge[] = "expansion of '%s' is too large";

}  // namespace

const char* ConfigVars::getRaw(const std::string& name) const {
    const char* value = "";
    auto it = vars_.find(name);
    if (it != vars_.end()) {
        value = it->second.c_str();
    } else if (name.compare(0, std::strlen(kEnvPrefix), kEnvPrefix) == 0) {
        const char* env = std::getenv(name.c_str());
        if (env != nullptr) value = env;
    }
    debugLog("[ConfigVars::getRaw] %s => %s", name.c_str(), value);
    return value;
}

void ConfigVars::get(std::string& out, const std::string& name) const {
    Expansion state;
    getIn(out, name, state);
}

void ConfigVars::expand(std::string& out, const char* text) const {
    Expansion state;
    expandIn(out, text, state);
}

void ConfigVars::getIn(std::string& out, const std::string& name, Expansion& state) const {
    if (std::find(state.active.begin(), state.active.end(), name) != state.active.end()) {
        fatalInConfig("'%s' refers to itself", name.c_str());
    }
    if (state.active.size() >= kMaxExpansionDepth) {
        fatalInConfig("expansion of '%s' is nested too deeply", name.c_str());
    }
    if (++state.lookups > kMaxExpansionLookups) {
        fatalInConfig(kTooLarge, name.c_str());
    }
    const char* raw = getRaw(name);
    state.active.push_back(name);
    expandIn(out, raw, state);
    state.active.pop_back();
    if (out.size() > kMaxExpansionBytes) fatalInConfig(kTooLarge, name.c_str());
}

void ConfigVars::expandIn(std::string& out, const char* text, Expansion& state) const {
    const char* p = text;
    while (*p != '\0') {
        if (p[0] != '$' || p[1] != '(') {
            const char* next = p + 1;
            while (*next != '\0' && *next != '$') ++next;
            out.append(p, next);
            p = next;
        } else {
            const char* nameStart = p + 2;
            const char* nameEnd = std::strchr(nameStart, ')');
            bool closed = nameEnd != nullptr;
            if (!closed) nameEnd = nameStart + std::strlen(nameStart);
            getIn(out, std::string(nameStart, nameEnd), state);
            if (!closed) return;
            p = nameEnd + 1;
        }
    }
}

void ConfigVars::require(const std::string& name) const {
    if (getRaw(name)[0] == '\0') fatalInConfig("'%s' must be defined", name.c_str());
}

void ConfigVars::set(const std::string& name, const std::string& value) {
    debugLog("[ConfigVars::set] %s = %s", name.c_str(), value.c_str());
    vars_[name] = value;
}

void ConfigVars::setDefault(const std::string& name, const std::string& value) {
    std::string& entry = vars_[name];
    if (entry.empty()) entry = value;
}

void ConfigVars::append(const std::string& name, const std::string& value) {
    std::string& entry = vars_[name];
    if (!entry.empty()) entry += ' ';
    entry += value;
}

void ConfigVars::erase(const std::string& name) {
    auto it = vars_.find(name);
    debugLog("[ConfigVars::erase] %s = %s", name.c_str(), it != vars_.end() ? it->second.c_str() : "");
    if (it != vars_.end()) vars_.erase(it);
}

void ConfigVars::dump() const {
    for (const auto& [name, raw] : vars_) {
        std::string value;
        get(value, name);
        std::printf("%-16.16s = %s\n", name.c_str(), value.c_str());
    }
}

}  // namespace dravix
