/* qmcMgrLibDigest: file digests of the manager's core module - a file's SHA-256 as hex, its check
 * against a digest text "sha256:<hex>", and the one digest form the pull accepts where a digest names
 * a blob file or goes into a URL.
 *
 * Also built into the kernel object: no exceptions, no RTTI, nothing from the C++ runtime library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include "qlGuard.h"
#include "qmcMgrLibPullP.h"

namespace {

constexpr size_t kReadChunk = 4096;
/* Buffer of the stream that reads a big file back for its digest. */
constexpr size_t kStreamBuffer = 512 * 1024;

using MallocRef = QlMalloced<void>;
using FileRef = QlOwner<FILE, fclose>;
using DigestCtxRef = QlOwner<EVP_MD_CTX, EVP_MD_CTX_free>;

constexpr char kSha256Prefix[] = "sha256:";

/* A digest the pull may put into a URL or a file name: "sha256:" and exactly 64 lower-case hex
 * characters. Anything else could name another path of the registry or of the store. */
bool digestValid(const char *digest)
{
    if (strncmp(digest, kSha256Prefix, sizeof(kSha256Prefix) - 1) != 0)
        return false;
    const char *hex = digest + sizeof(kSha256Prefix) - 1;
    size_t n = 0;
    for (; hex[n] != '\0'; n++) {
        if (!((hex[n] >= '0' && hex[n] <= '9') || (hex[n] >= 'a' && hex[n] <= 'f')))
            return false;
    }
    return n == QMC_MGR_SHA256_HEX_LEN;
}

} // namespace

extern "C" {

/* Writes the SHA-256 of a file as 64 lower-case hex characters and a NUL into hex (65 bytes). */
STATUS qmcMgrFileSha256HexGet(const char *file_name, char *hex)
{
    /* Big files are read in big pieces underneath the 4096-byte chunks. The buffer is declared
     * before the file, so it outlives the fclose. */
    struct stat st;
    bool big = stat(file_name, &st) == 0 && st.st_size > (off_t)kStreamBuffer;
    MallocRef streamBuf(big ? malloc(kStreamBuffer) : nullptr);
    FileRef file(fopen(file_name, "rb"));
    if (file.get() == nullptr) {
        qmcMgrErr("fopen failed for file %s\n", file_name);
        return ERROR;
    }
    MallocRef chunk(malloc(kReadChunk));
    if (chunk.get() == nullptr) {
        qmcMgrErr("malloc failed\n");
        return ERROR;
    }
    if (streamBuf.get() != nullptr)
        setvbuf(file.get(), static_cast<char *>(streamBuf.get()), _IOFBF, kStreamBuffer);
    DigestCtxRef md(EVP_MD_CTX_new());
    if (md.get() == nullptr || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
        return ERROR;
    size_t n;
    while ((n = fread(chunk.get(), 1, kReadChunk, file.get())) > 0) {
        if (EVP_DigestUpdate(md.get(), chunk.get(), n) != 1)
            return ERROR;
    }
    if (ferror(file.get()))
        return ERROR;
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int sumLen = 0;
    if (EVP_DigestFinal_ex(md.get(), sum, &sumLen) != 1 || sumLen * 2 != QMC_MGR_SHA256_HEX_LEN)
        return ERROR;
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < sumLen; i++) {
        hex[2 * i] = digits[sum[i] >> 4];
        hex[2 * i + 1] = digits[sum[i] & 0xf];
    }
    hex[QMC_MGR_SHA256_HEX_LEN] = '\0';
    return OK;
}

/* Compares the file's SHA-256 with the expected 64 lower-case hex characters. */
STATUS qmcMgrFileSha256Check(const char *file_name, const char *expected_hex)
{
    char hex[QMC_MGR_SHA256_HEX_LEN + 1];
    if (qmcMgrFileSha256HexGet(file_name, hex) != OK)
        return ERROR;
    if (strcmp(hex, expected_hex) != 0) {
        if (_qmcMgrVerboseFlag)
            printf("integrity check failed for file %s, expected hash: %s, calculated hash: %s\n", file_name,
                   expected_hex, hex);
        return ERROR;
    }
    qmcMgrOut("integrity check passed for file %s\n", file_name);
    return OK;
}

/* Checks a file against a digest text "sha256:<hex>". The whole hex part must equal the file's 64
 * lower-case hex characters: a longer text must not pass on its first 64. */
STATUS qmcMgrFileDigestVerify(const char *file_name, const char *digest)
{
    const char *colon = strchr(digest, ':');
    if (colon == nullptr) {
        qmcMgrErr("digest format error\n");
        return ERROR;
    }
    char algorithm[16];
    size_t algLen = (size_t)(colon - digest);
    if (algLen >= sizeof(algorithm))
        algLen = sizeof(algorithm) - 1;
    memcpy(algorithm, digest, algLen);
    algorithm[algLen] = '\0';
    if ((size_t)(colon - digest) != algLen || strcmp(algorithm, "sha256") != 0) {
        qmcMgrErr("Not support %s digest verification\n", algorithm);
        return ERROR;
    }
    return qmcMgrFileSha256Check(file_name, colon + 1);
}

/* The hex part of a digest (the text after its ':'). The digest names a file below blobs/sha256 and
 * goes into a blob URL, so only the one form a SHA-256 digest has is taken. */
STATUS qmcMgrHashGetFromDigest(const char *digest, const char **hex)
{
    if (!digestValid(digest)) {
        qmcMgrErr("digest format error\n");
        return ERROR;
    }
    *hex = digest + sizeof(kSha256Prefix) - 1;
    return OK;
}

} // extern "C"
