// Fuzzes the cloud registry's token answer (JSON, strict base64, the "AWS:" prefix) and the image
// reference parser, both fed by outside text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "qmcMgrAwsEcrLib.h"
#include "qmcMgrLibP.h"

// Hands the same text, up to its first NUL, to three parsers in turn and traps when one reports OK
// with a result that fills or overruns its buffer; rejected input just moves on to the next
// parser.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    static CURL_CTX *curl = curlCtxCreate();
    AWS_ECR_CLIENT *client = qmcMgrAwsEcrClientCreate("1", "r", "a", "s", curl);
    if (client != nullptr) {
        if (qmcMgrAwsEcrTokenFromJson(client, text.c_str()) == OK && strlen(client->token) >= sizeof client->token)
            __builtin_trap();
        qmcMgrAwsEcrClientDelete(client);
    }
    unsigned char out[512];
    size_t len = 0;
    // Success must leave at least one byte of the buffer spare: a length of 511 passes, 512 traps.
    if (qmcMgrBase64Decode(text.c_str(), out, sizeof out, &len) == OK && len >= sizeof out)
        __builtin_trap();

    // Kept across inputs, so each reference is set on a context earlier ones have already used.
    static REGISTRY_CTX ctx = qmcRegistryCtxCreate();
    if (ctx != nullptr && qmcRegistryCtxImageSet(ctx, text.c_str()) == OK) {
        auto *c = static_cast<struct RegistryCtxSt *>(ctx);
        if (strlen(c->image) >= sizeof c->image || strlen(c->repository) >= sizeof c->repository)
            __builtin_trap();
    }
    return 0;
}
