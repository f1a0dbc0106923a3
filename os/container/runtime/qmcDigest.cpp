/* qmcDigest.cpp - SHA-256 / SHA-512 streaming digests on the crypto library's "_ret" calls.
 *
 * Where the processor has the x86 SHA extensions, SHA-256 runs on them instead (several times the
 * library's speed; layers and layouts are hashed in full on every unpack). The library stays the
 * fallback and SHA-512's only implementation.
 */
#include "qmcDigest.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define QMC_SHA256_X86 1
#endif

namespace qmc {

namespace {

constexpr size_t kSha256Block = 64;

#ifdef QMC_SHA256_X86
alignas(16) constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

/* Compresses whole 64-byte blocks into `h` with the SHA extensions. The instructions keep the state
 * as the register pair ABEF / CDGH and take the message four words at a time. */
__attribute__((target("sha,sse4.1"))) void sha256BlocksX86(uint32_t h[8], const uint8_t *data, size_t blocks)
{
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0xb1);
    __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4)), 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, cdab, 0xf0);
    for (; blocks > 0; blocks--, data += kSha256Block) {
        const __m128i abefSaved = abef, cdghSaved = cdgh;
        __m128i w[4];
        for (int g = 0; g < 16; g++) {
            __m128i m;
            if (g < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data) + g), byteSwap);
            } else {
                /* W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time. */
                m = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                m = _mm_add_epi32(m, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                m = _mm_sha256msg2_epu32(m, w[(g + 3) & 3]);
            }
            w[g & 3] = m;
            __m128i wk = _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i *>(kSha256K) + g));
            /* Two rounds each; after two rounds the old ABEF is the new CDGH, so the pair
             * alternates roles and is back in place after four. */
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
        }
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
    }
    __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

/* CPUID: SSE4.1 (leaf 1, ECX bit 19; it comes with the SSSE3 byte shuffle) and the SHA extensions
 * (leaf 7, EBX bit 29). Asked directly, since not every compiler's feature test knows "sha". */
bool sha256HardwarePresent()
{
    static const bool present = [] {
        unsigned a, b, c, d;
        if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 19)) == 0)
            return false;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 29)) != 0;
    }();
    return present;
}
#else
void sha256BlocksX86(uint32_t *, const uint8_t *, size_t) {}
bool sha256HardwarePresent()
{
    return false;
}
#endif

/* SHA-256 on the processor's instructions: the running state, a partial block and the length. */
struct Sha256Hw {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t partial[kSha256Block];
    size_t partialLen = 0;
    uint64_t total = 0;

    void update(const uint8_t *p, size_t len)
    {
        total += len;
        if (partialLen > 0) {
            size_t take = std::min(len, kSha256Block - partialLen);
            memcpy(partial + partialLen, p, take);
            partialLen += take;
            p += take;
            len -= take;
            if (partialLen < kSha256Block)
                return;
            sha256BlocksX86(h, partial, 1);
            partialLen = 0;
        }
        size_t blocks = len / kSha256Block;
        if (blocks > 0)
            sha256BlocksX86(h, p, blocks);
        p += blocks * kSha256Block;
        len -= blocks * kSha256Block;
        memcpy(partial, p, len);
        partialLen = len;
    }

    void finish(uint8_t out[32])
    {
        uint64_t bits = total * 8;
        uint8_t pad[2 * kSha256Block] = {0x80};
        size_t padLen = (partialLen < 56 ? 56 : 120) - partialLen;
        for (int i = 0; i < 8; i++)
            pad[padLen + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
        update(pad, padLen + 8);
        for (int i = 0; i < 8; i++) {
            for (int b = 0; b < 4; b++)
                out[4 * i + b] = static_cast<uint8_t>(h[i] >> (24 - 8 * b));
        }
    }
};

} // namespace

struct Digest::State {
    mbedtls_sha256_context s256;
    mbedtls_sha512_context s512;
    bool hw = false; /* SHA-256 on sha256Hw */
    Sha256Hw sha256Hw;
};

bool sha256Accelerated()
{
    return sha256HardwarePresent();
}

size_t digestSize(DigestAlg alg)
{
    return alg == DigestAlg::Sha256 ? 32 : 64;
}

Digest::Digest(DigestAlg alg) : alg_(alg), state_(std::make_unique<State>())
{
    if (alg_ == DigestAlg::Sha256) {
        mbedtls_sha256_init(&state_->s256);
        state_->hw = sha256HardwarePresent();
        ok_ = state_->hw || mbedtls_sha256_starts_ret(&state_->s256, 0) == 0;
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
    if (state_->hw)
        state_->sha256Hw.update(p, len);
    else if (alg_ == DigestAlg::Sha256)
        ok_ = mbedtls_sha256_update_ret(&state_->s256, p, len) == 0;
    else
        ok_ = mbedtls_sha512_update_ret(&state_->s512, p, len) == 0;
    return ok_;
}

bool Digest::finish(uint8_t *out)
{
    if (!ok_)
        return false;
    if (state_->hw)
        state_->sha256Hw.finish(out);
    else if (alg_ == DigestAlg::Sha256)
        ok_ = mbedtls_sha256_finish_ret(&state_->s256, out) == 0;
    else
        ok_ = mbedtls_sha512_finish_ret(&state_->s512, out) == 0;
    bool result = ok_;
    ok_ = false;
    return result;
}

/* Chunks waiting for the hashing thread; at most kMaxQueued, so a fast producer waits instead of
 * buffering a whole layer. Emptied chunk buffers are kept for reuse. */
struct BackgroundDigest::Queue {
    static constexpr size_t kMaxQueued = 16;
    std::mutex lock;
    std::condition_variable ready, space, idle;
    std::deque<std::vector<char>> chunks;
    std::vector<std::vector<char>> spare;
    bool busy = false; /* the thread is hashing a chunk it took */
    bool closed = false;
    bool ok = true;
    std::thread worker;
};

BackgroundDigest::BackgroundDigest(DigestAlg alg) : digest_(alg), q_(std::make_unique<Queue>()) {}

BackgroundDigest::~BackgroundDigest()
{
    if (!finished_) {
        uint8_t sink[64];
        (void)finish(sink);
    }
}

void BackgroundDigest::run()
{
    std::unique_lock<std::mutex> g(q_->lock);
    for (;;) {
        q_->ready.wait(g, [this] { return q_->closed || !q_->chunks.empty(); });
        if (q_->chunks.empty())
            return;
        std::vector<char> chunk = std::move(q_->chunks.front());
        q_->chunks.pop_front();
        q_->busy = true;
        q_->space.notify_one();
        g.unlock();
        bool ok = digest_.update(chunk.data(), chunk.size());
        g.lock();
        q_->ok = q_->ok && ok;
        q_->busy = false;
        if (q_->chunks.empty())
            q_->idle.notify_one();
        chunk.clear();
        try {
            q_->spare.push_back(std::move(chunk));
        } catch (const std::bad_alloc &) {
            /* the buffer is not kept for reuse */
        }
    }
}

/* Starts the hashing thread; false when the system gives none. */
bool BackgroundDigest::startWorker() noexcept
{
    try {
        q_->worker = std::thread([this] { run(); });
        return true;
    } catch (...) {
        return false;
    }
}

void BackgroundDigest::feed(const void *data, size_t len) noexcept
{
    if (len == 0)
        return;
    if (!q_->worker.joinable()) {
        bool threaded = !inlineOnly_ && len >= kThreadedDigestMin - inlineBytes_;
        if (threaded && !startWorker()) {
            inlineOnly_ = true; /* every byte fed so far is hashed already: the rest is hashed here too */
            threaded = false;
        }
        if (!threaded) {
            inlineBytes_ += len;
            q_->ok = digest_.update(data, len) && q_->ok;
            return;
        }
    }
    std::unique_lock<std::mutex> g(q_->lock);
    q_->space.wait(g, [this] { return q_->chunks.size() < Queue::kMaxQueued; });
    try {
        std::vector<char> chunk;
        if (!q_->spare.empty()) {
            chunk = std::move(q_->spare.back());
            q_->spare.pop_back();
        }
        const char *p = static_cast<const char *>(data);
        chunk.assign(p, p + len);
        q_->chunks.push_back(std::move(chunk));
        q_->ready.notify_one();
        return;
    } catch (const std::bad_alloc &) {
    }
    /* No memory for a copy: once the thread has hashed what came before, these bytes are hashed
     * here, in their place in the stream. */
    q_->idle.wait(g, [this] { return q_->chunks.empty() && !q_->busy; });
    q_->ok = digest_.update(data, len) && q_->ok;
}

bool BackgroundDigest::finish(uint8_t *out)
{
    if (finished_)
        return false;
    finished_ = true;
    {
        std::lock_guard<std::mutex> g(q_->lock);
        q_->closed = true;
    }
    q_->ready.notify_one();
    if (q_->worker.joinable())
        q_->worker.join();
    return q_->ok && digest_.finish(out);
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

namespace {

/* Value of one hex digit of either case; -1 for any other character. */
int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool sumMatchesHex(const uint8_t *sum, size_t n, const char *hex)
{
    for (size_t i = 0; i < n; i++) {
        int hi = hexDigitValue(hex[2 * i]), lo = hexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0 || hi * 16 + lo != sum[i])
            return false;
    }
    return true;
}

} // namespace qmc
