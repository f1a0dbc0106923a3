/* Decimal text to double and back: the parse agrees with the C library on the text it consumed,
 * never reads past the text, and every finite result formats to a text that reads back exactly. */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os.h"

namespace {

bool plain_decimal(const char * p, const char * end) {
    for (; p < end; p++) {
        if (strchr("0123456789.eE+- \t\n\v\f\r", *p) == nullptr) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    const char * s = text.c_str();
    char * end = nullptr;
    double x = parse_double(s, &end);
    if (end < s || end > s + strlen(s)) abort();
    if (plain_decimal(s, end)) {
        std::string used(s, static_cast<size_t>(end - s));
        double y = strtod(used.c_str(), nullptr);
        if (!(x == y)) abort();
    }
    if (std::isfinite(x)) {
        char buf[40];
        size_t len = format_double_buf(x, buf);
        if (len != strlen(buf)) abort();
        if (parse_double(buf, nullptr) != x) abort();
    }
    return 0;
}
