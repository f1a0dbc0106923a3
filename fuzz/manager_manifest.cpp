// Fuzzes the pull's handling of what a registry serves: the manifest list (entry walk, platform
// selection), the manifest fetched by digest, the configuration and layer downloads with their size
// bounds and digest checks, and the digest text checks.
//
// The transfer is replaced at link time (--wrap) by a fake registry that serves documents cut from
// the input. The input holds up to six parts separated by NUL bytes: the first document (a list or
// a manifest, written as the downloaded "manifest.json"), the manifest a list points to, the
// configuration and up to three layers. Before serving, the markers @M@, @C@, @L@, @L2@ and @L3@
// become the digests of the manifest, configuration and layers and @MS@, @CS@, @LS@, @L2S@, @L3S@
// their sizes, so mutations get past the digest checks. A digest the fake does not know is answered
// with the configuration's bytes, which then fail their check.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "input_parts.h"
#include "qmcMgrCurlLib.h"
#include "qmcMgrLibPullP.h"
#include "scratch_dir.h"

namespace {

/* The directory the inputs are written to, removed when the fuzzer exits. */
void removeWorkDir(const char *path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

/* What the fake registry serves for this input: documents by digest, and the fallback body. */
std::map<std::string, std::string> gServed;
std::string gFallback;

std::string sha256Digest(const std::string &bytes)
{
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), sum);
    static const char hex[] = "0123456789abcdef";
    std::string s = "sha256:";
    for (unsigned char b : sum) {
        s += hex[b >> 4];
        s += hex[b & 0xf];
    }
    return s;
}

/* Puts the digest and size of a served part in place of its markers in the documents given. */
void fillIn(const std::string &part, const char *marker, std::initializer_list<std::string *> docs)
{
    std::string digest = sha256Digest(part);
    std::string name(marker);
    std::string sizeMarker = name.substr(0, name.size() - 1) + "S@";
    gServed[digest] = part;
    for (std::string *d : docs) {
        replaceAll(*d, sizeMarker, std::to_string(part.size()));
        replaceAll(*d, name, digest);
    }
}

/* Answers a request as a registry would: 200 with the document the URL's last element names, the
 * body saved to the requested file or captured, bounded like the real transfer. */
STATUS fakeTransfer(const char *url, CURL_CTX *ctx)
{
    if (url == nullptr || ctx == nullptr)
        return ERROR;
    const char *last = strrchr(url, '/');
    std::string key = last ? last + 1 : url;
    auto it = gServed.find(key);
    const std::string &body = it != gServed.end() ? it->second : gFallback;
    BOOL toFile = ctx->save_to_file;
    BOOL limited = ctx->download_limited;
    long long limit = ctx->download_limit;
    ctx->save_to_file = FALSE;
    ctx->download_limited = FALSE;
    ctx->body_over_limit = FALSE;
    ctx->http_response_code = 200;
    snprintf(ctx->response_header.str, sizeof ctx->response_header.str,
             "HTTP/1.1 200 OK\r\ncontent-type: application/vnd.oci.image.index.v1+json\r\n\r\n");
    ctx->response_header.size = strlen(ctx->response_header.str);
    if (limited && static_cast<long long>(body.size()) > limit) {
        ctx->body_over_limit = TRUE;
        return ERROR;
    }
    if (!toFile) {
        size_t n = body.size() < sizeof ctx->response_body.str - 1 ? body.size() : sizeof ctx->response_body.str - 1;
        memcpy(ctx->response_body.str, body.data(), n);
        ctx->response_body.str[n] = '\0';
        ctx->response_body.size = n;
        return OK;
    }
    FILE *f = fopen(ctx->file_name, "wb");
    if (f == nullptr)
        return ERROR;
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    return OK;
}

struct Workspace {
    REGISTRY_CTX ctx = nullptr;
    const char *dir = nullptr;
    Workspace()
    {
        /* In memory: the inputs are rewritten all the time. */
        dir = scratchDir("/dev/shm/qmcmgr-fuzz.XXXXXX", removeWorkDir);
        ctx = qmcRegistryCtxCreate();
        if (ctx == nullptr || qmcRegistryCtxImageSet(ctx, "fuzz.example/team/app:1") != OK)
            abort();
    }
};

void writeFile(const char *name, const std::string &bytes)
{
    FILE *f = fopen(name, "wb");
    if (f == nullptr)
        abort();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

int testOne(const uint8_t *data, size_t size, struct RegistryCtxSt *ctx)
{
    std::vector<std::string> parts = inputParts(data, size, 6);
    std::string &top = parts[0], &manifest = parts[1], &config = parts[2];
    gServed.clear();
    fillIn(parts[3], "@L@", {&config, &manifest, &top});
    fillIn(parts[4], "@L2@", {&config, &manifest, &top});
    fillIn(parts[5], "@L3@", {&config, &manifest, &top});
    fillIn(config, "@C@", {&manifest, &top});
    fillIn(manifest, "@M@", {&top});
    gFallback = config;

    std::error_code ec;
    std::filesystem::remove_all("blobs", ec);
    mkdir("blobs", 0700);
    mkdir("blobs/sha256", 0700);
    writeFile("manifest.json", top);
    qmcMgrManifestListProcess(ctx);
    writeFile("manifest.json", top);
    qmcMgrManifestV2S2Process(ctx);

    const char *hex = nullptr;
    if (qmcMgrHashGetFromDigest(top.c_str(), &hex) == OK && strpbrk(hex, "/.:") != nullptr)
        __builtin_trap();
    qmcMgrFileDigestVerify("manifest.json", top.c_str());
    return 0;
}

} // namespace

extern "C" STATUS __wrap_qmcMgrCurlGet(const char *url, CURL_CTX *ctx, HTTP_HEADER *)
{
    return fakeTransfer(url, ctx);
}

extern "C" STATUS __wrap_qmcMgrCurlHead(const char *url, CURL_CTX *ctx, HTTP_HEADER *)
{
    if (ctx != nullptr)
        ctx->save_to_file = FALSE;
    return fakeTransfer(url, ctx);
}

/* The pull names its files relative to the current directory; the fuzzer's own paths (corpus,
 * artifacts) may be relative too, so the work directory is entered only for one input. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Workspace ws;
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || chdir(ws.dir) != 0)
        abort();
    testOne(data, size, static_cast<struct RegistryCtxSt *>(ws.ctx));
    if (fchdir(here) != 0)
        abort();
    close(here);
    return 0;
}
