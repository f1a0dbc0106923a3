// Variable store: assignment operators, environment fallback for OKAP_ names, and the
// $(NAME) expansion, which expands chains of any depth and ends the run on a cycle.
#include "config_vars.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver_diagnostics.h"

namespace dravix {

namespace {

const char kEnvPrefix[] = "OKAP_";
const char kTooLarge[] = "expansion of '%s' is too large";

size_t countRefs(std::string_view text) {
    size_t n = 0;
    for (size_t at = text.find("$("); at != std::string_view::npos; at = text.find("$(", at + 2)) ++n;
    return n;
}

}  // namespace

void ConfigVars::refsChanged(const std::string& before, const std::string& after) {
    refs_ = refs_ - countRefs(before) + countRefs(after);
}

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
    expandFrom(out, nullptr, &name);
}

void ConfigVars::expand(std::string& out, const char* text) const {
    expandFrom(out, text, nullptr);
}

// The expansion keeps its own stack of the variables being expanded, not the call stack, so a chain
// of any depth needs only memory. Names and values are views into text that stays put meanwhile:
// the caller's, the stored values (reading never changes the store) and the environment.
void ConfigVars::expandFrom(std::string& out, const char* text, const std::string* name) const {
    struct Frame {
        std::string_view name;
        const char* resume;  // where the scan of the text that named it goes on
        bool* onPath;        // its entry in onPath below
    };
    std::vector<Frame> path;
    // Whether each name is on the path. Entries stay once made (and in place: the map is node-based),
    // so a name met again costs no allocation, which matters when one variable is used millions of
    // times.
    std::unordered_map<std::string_view, bool> onPath;
    const size_t start = out.size();
    size_t lookups = 0;
    // The bounds name the variable whose expansion was asked for: the outermost one being expanded.
    auto tooLarge = [&](std::string_view inner) {
        std::string outer(path.empty() ? inner : path.front().name);
        fatalInConfig(kTooLarge, outer.c_str());
    };
    // Starts expanding the value of n; returns the value, where the scan goes on.
    auto enter = [&](std::string_view n, const char* resume) -> const char* {
        std::string key(n);
        bool& active = onPath[n];
        if (active) fatalInConfig("'%s' refers to itself", key.c_str());
        active = true;
        if (++lookups > kSpareExpansionLookups + refs_ + kLookupsPerByte * (out.size() - start)) tooLarge(n);
        path.push_back({n, resume, &active});
        return getRaw(key);
    };

    const char* p = name != nullptr ? enter(*name, "") : text;
    for (;;) {
        if (*p == '\0') {
            if (path.empty()) return;
            const Frame done = path.back();
            if (out.size() - start > kMaxExpansionBytes) tooLarge(done.name);
            *done.onPath = false;
            path.pop_back();
            p = done.resume;
        } else if (p[0] != '$' || p[1] != '(') {
            const char* next = p + 1;
            while (*next != '\0' && *next != '$') ++next;
            out.append(p, next);
            p = next;
        } else {
            // The name runs to the first ')'; without one, to the end, which also ends this text.
            const char* nameStart = p + 2;
            const char* nameEnd = std::strchr(nameStart, ')');
            const char* resume = nameEnd != nullptr ? nameEnd + 1 : nameStart + std::strlen(nameStart);
            if (nameEnd == nullptr) nameEnd = resume;
            p = enter(std::string_view(nameStart, static_cast<size_t>(nameEnd - nameStart)), resume);
        }
    }
}

void ConfigVars::require(const std::string& name) const {
    if (getRaw(name)[0] == '\0') fatalInConfig("'%s' must be defined", name.c_str());
}

void ConfigVars::set(const std::string& name, const std::string& value) {
    debugLog("[ConfigVars::set] %s = %s", name.c_str(), value.c_str());
    std::string& entry = vars_[name];
    refsChanged(entry, value);
    entry = value;
}

void ConfigVars::setDefault(const std::string& name, const std::string& value) {
    std::string& entry = vars_[name];
    if (!entry.empty()) return;
    refs_ += countRefs(value);
    entry = value;
}

void ConfigVars::append(const std::string& name, const std::string& value) {
    std::string& entry = vars_[name];
    // The blank keeps the old end and the new start from forming a "$(" between them.
    if (!entry.empty()) entry += ' ';
    refs_ += countRefs(value);
    entry += value;
}

void ConfigVars::erase(const std::string& name) {
    auto it = vars_.find(name);
    debugLog("[ConfigVars::erase] %s = %s", name.c_str(), it != vars_.end() ? it->second.c_str() : "");
    if (it == vars_.end()) return;
    refs_ -= countRefs(it->second);
    vars_.erase(it);
}

void ConfigVars::dump() const {
    for (const auto& [name, raw] : vars_) {
        std::string value;
        get(value, name);
        std::printf("%-16.16s = %s\n", name.c_str(), value.c_str());
    }
}

}  // namespace dravix
