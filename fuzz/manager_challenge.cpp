// Fuzzes the bearer challenge parser and, on a parsed challenge, the reason-phrase table.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "qmcMgrHttpLib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    char scheme[32], realm[2048], service[32];
    if (httpHeaderAuthGet(text.c_str(), scheme, sizeof scheme, realm, sizeof realm, service, sizeof service) == OK) {
        if (strlen(scheme) >= sizeof scheme || strlen(realm) >= sizeof realm || strlen(service) >= sizeof service)
            __builtin_trap();
    }
    /* Small buffers exercise every too-long path. */
    char s[4], r[8], v[4];
    httpHeaderAuthGet(text.c_str(), s, sizeof s, r, sizeof r, v, sizeof v);
    httpResponseCodeStrGet(size > 0 ? static_cast<long>(data[0]) * 4 : 0);
    return 0;
}
