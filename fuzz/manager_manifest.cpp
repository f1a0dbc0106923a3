// Fuzzes the pull's reading of a downloaded manifest and manifest list (entry walk, platform
// selection, descriptor and digest checks) and the digest text checks. Downloads go to an "ftp" URL,
// which the transfer refuses before opening a file or a connection.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qmcMgrLibPullP.h"

namespace {

struct Workspace {
    REGISTRY_CTX ctx = nullptr;
    Workspace()
    {
        char tmpl[] = "/tmp/qmcmgr-fuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0)
            abort();
        mkdir("blobs", 0700);
        mkdir("blobs/sha256", 0700);
        ctx = qmcRegistryCtxCreate();
        if (ctx == nullptr || qmcRegistryCtxImageSet(ctx, "fuzz.example/team/app:1") != OK)
            abort();
        strcpy(static_cast<struct RegistryCtxSt *>(ctx)->transfer_protocol, "ftp");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Workspace ws;
    auto *ctx = static_cast<struct RegistryCtxSt *>(ws.ctx);
    FILE *f = fopen("manifest.json", "wb");
    if (f == nullptr)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
    qmcMgrManifestListProcess(ctx);
    f = fopen("manifest.json", "wb");
    if (f == nullptr)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
    qmcMgrManifestV2S2Process(ctx);

    std::string digest(reinterpret_cast<const char *>(data), size);
    const char *hex = nullptr;
    if (qmcMgrHashGetFromDigest(digest.c_str(), &hex) == OK && strpbrk(hex, "/.:") != nullptr)
        __builtin_trap();
    qmcMgrFileDigestVerify("manifest.json", digest.c_str());
    return 0;
}
