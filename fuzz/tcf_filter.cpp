/* Traffic-log filter parser: any spec either parses or is refused; a parsed filter has one of
 * the four kinds, and matching it against fields cut from the same input never fails. */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "proxy_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    std::string spec(reinterpret_cast<const char *>(data), size);
    size_t nul = spec.find('\0');
    std::string fields_text = nul == std::string::npos ? "" : spec.substr(nul + 1);
    if (nul != std::string::npos) spec.resize(nul);
    proxy_filter_clear();
    if (proxy_filter_parse(spec.c_str()) != 0) return 0;
    std::vector<std::string> parts;
    size_t at = 0;
    while (parts.size() < 8) {
        size_t comma = fields_text.find(',', at);
        parts.push_back(fields_text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    std::vector<char *> fields;
    for (std::string & p : parts) fields.push_back(p.data());
    ProxyFilter * f = proxy_filter_find((int)fields.size(), fields.data());
    if (f != nullptr) {
        if (f->kind != 1 && f->kind != 2 && f->kind != 4 && f->kind != 8) abort();
        if (f->count > (int)fields.size() || f->limit < 0) abort();
    }
    TcfChannel a{}, b{};
    int limit = 0;
    int d = proxy_filter_decide(&a, &b, (int)fields.size(), fields.data(), &limit);
    if (d < 0 || d > 2 || limit < 0) abort();
    proxy_filter_clear();
    return 0;
}
