// Fuzzes the header value lookup over captured response header text: a field name taken from the
// input's first line, looked up in the rest, into buffers of several sizes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "qmcMgrHttpLib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t nl = input.find('\n');
    std::string field = nl == std::string::npos ? "content-type" : input.substr(0, nl);
    std::string text = nl == std::string::npos ? input : input.substr(nl + 1);
    field = field.c_str(); /* stop at an embedded NUL, as C callers would */
    if (field.empty())
        return 0;
    for (size_t cap : {1, 2, 16, 256}) {
        char value[256];
        if (httpHeaderValGet(text.c_str(), field.c_str(), value, cap) == OK && strlen(value) >= cap)
            __builtin_trap();
    }
    return 0;
}
