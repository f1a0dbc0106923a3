/* qmcDigest.cpp - SHA-256 / SHA-512 streaming digests on the crypto library's "_ret" calls. */
#include "qmcDigest.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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

/* Chunks waiting for the hashing thread; at most kMaxQueued, so a fast producer waits instead of
 * buffering a whole layer. Emptied chunk buffers are kept for reuse. */
struct BackgroundDigest::Queue {
    static constexpr size_t kMaxQueued = 16;
    std::mutex lock;
    std::condition_variable ready, space;
    std::deque<std::vector<char>> chunks;
    std::vector<std::vector<char>> spare;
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
        q_->space.notify_one();
        g.unlock();
        bool ok = digest_.update(chunk.data(), chunk.size());
        g.lock();
        q_->ok = q_->ok && ok;
        chunk.clear();
        q_->spare.push_back(std::move(chunk));
    }
}

void BackgroundDigest::feed(const void *data, size_t len)
{
    if (len == 0)
        return;
    if (!q_->worker.joinable()) {
        if (len < kThreadedDigestMin - inlineBytes_) {
            inlineBytes_ += len;
            q_->ok = digest_.update(data, len) && q_->ok;
            return;
        }
        q_->worker = std::thread([this] { run(); }); /* every byte fed so far is hashed already */
    }
    std::unique_lock<std::mutex> g(q_->lock);
    q_->space.wait(g, [this] { return q_->chunks.size() < Queue::kMaxQueued; });
    std::vector<char> chunk;
    if (!q_->spare.empty()) {
        chunk = std::move(q_->spare.back());
        q_->spare.pop_back();
    }
    const char *p = static_cast<const char *>(data);
    chunk.assign(p, p + len);
    q_->chunks.push_back(std::move(chunk));
    q_->ready.notify_one();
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
