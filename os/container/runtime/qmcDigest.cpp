/* qmcDigest.cpp - SHA-256 / SHA-512 streaming digests on the crypto library's "_ret" calls. */
#include "qmcDigest.h"

#include <cstring>

#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

namespace qmc {

struct Digest::State {
    mbedtls_sha256_context s256;
    mbedtls_sha512_context s512;
};

size_t digestSize(DigestAlg alg)
{
    return alg == DigestAlg::Sha256 ? 32 : 64;
}

Digest::Digest(DigestAlg alg) : alg_(alg), state_(std::make_unique<State>())
{
    if (alg_ == DigestAlg::Sha256) {
        mbedtls_sha256_init(&state_->s256);
        ok_ = mbedtls_sha256_starts_ret(&state_->s256, 0) == 0;
    } else {
        mbedtls_sha512_init(&state_->s512);
        ok_ = mbedtls_sha512_starts_ret(&state_->s512, 0) == 0;
    }
}

Digest::~Digest()
{
    if (alg_ == DigestAlg::Sha256)
        mbedtls_sha256_free(&state_->s256);
    else
        mbedtls_sha512_free(&state_->s512);
}

bool Digest::update(const void *data, size_t len)
{
    if (!ok_)
        return false;
    if (len == 0)
        return true;
    const auto *p = static_cast<const unsigned char *>(data);
    if (alg_ == DigestAlg::Sha256)
        ok_ = mbedtls_sha256_update_ret(&state_->s256, p, len) == 0;
    else
        ok_ = mbedtls_sha512_update_ret(&state_->s512, p, len) == 0;
    return ok_;
}

bool Digest::finish(uint8_t *out)
{
    if (!ok_)
        return false;
    if (alg_ == DigestAlg::Sha256)
        ok_ = mbedtls_sha256_finish_ret(&state_->s256, out) == 0;
    else
        ok_ = mbedtls_sha512_finish_ret(&state_->s512, out) == 0;
    bool result = ok_;
    ok_ = false;
    return result;
}

bool digestAlgFromName(const char *name, size_t len, DigestAlg *alg)
{
    if (len == 6 && memcmp(name, "sha256", 6) == 0) {
        *alg = DigestAlg::Sha256;
        return true;
    }
    if (len == 6 && memcmp(name, "sha512", 6) == 0) {
        *alg = DigestAlg::Sha512;
        return true;
    }
    return false;
}

} // namespace qmc
