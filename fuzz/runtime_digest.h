/* runtime_digest.h - the runtime fuzz targets' digest helper: they fill in the digests an image
 * layout or a layer check expects, so that inputs get past those checks. */
#ifndef FUZZ_RUNTIME_DIGEST_H
#define FUZZ_RUNTIME_DIGEST_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "qmcDigest.h"

/* Lower-case hex SHA-256 of the bytes. */
inline std::string sha256Hex(const void *bytes, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    qmc::Digest d(qmc::DigestAlg::Sha256);
    uint8_t sum[32];
    d.update(bytes, len);
    d.finish(sum);
    std::string hex;
    for (uint8_t b : sum) {
        hex += digits[b >> 4];
        hex += digits[b & 0xf];
    }
    return hex;
}

inline std::string sha256Hex(const std::string &bytes)
{
    return sha256Hex(bytes.data(), bytes.size());
}

#endif
