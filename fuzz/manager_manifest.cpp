// Fuzzes the pull's reading of a downloaded manifest and manifest list (entry walk, platform
// selection, descriptor and digest checks) and the digest text checks. Downloads go to an "ftp" URL,
// which the transfer refuses before opening a file or a connection.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "qmcMgrLibPullP.h"

namespace {

/* The directory the inputs are written to, removed when the fuzzer exits. */
char gWorkDir[] = "/dev/shm/qmcmgr-fuzz.XXXXXX"; /* memory: inputs are rewritten all the time */

void removeWorkDir()
{
    std::error_code ec;
    std::filesystem::remove_all(gWorkDir, ec);
}

struct Workspace {
    REGISTRY_CTX ctx = nullptr;
    Workspace()
    {
        if (mkdtemp(gWorkDir) == nullptr)
            abort();
        atexit(removeWorkDir);
        mkdir((std::string(gWorkDir) + "/blobs").c_str(), 0700);
        mkdir((std::string(gWorkDir) + "/blobs/sha256").c_str(), 0700);
        ctx = qmcRegistryCtxCreate();
        if (ctx == nullptr || qmcRegistryCtxImageSet(ctx, "fuzz.example/team/app:1") != OK)
            abort();
        strcpy(static_cast<struct RegistryCtxSt *>(ctx)->transfer_protocol, "ftp");
    }
};

} // namespace

/* The pull names its files relative to the current directory; the fuzzer's own paths (corpus,
 * artifacts) may be relative too, so the work directory is entered only for one input. */
int testOne(const uint8_t *data, size_t size, struct RegistryCtxSt *ctx);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Workspace ws;
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || chdir(gWorkDir) != 0)
        abort();
    testOne(data, size, static_cast<struct RegistryCtxSt *>(ws.ctx));
    if (fchdir(here) != 0)
        abort();
    close(here);
    return 0;
}

int testOne(const uint8_t *data, size_t size, struct RegistryCtxSt *ctx)
{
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
