/* qmcDigest.h - streaming SHA-256 and SHA-512 digests for the container runtime.
 *
 * The one place that talks to the crypto library: image layout checks, diff-id checks and the
 * chain id all hash through this small wrapper.
 */
#ifndef QMC_DIGEST_H
#define QMC_DIGEST_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qmc {

enum class DigestAlg { Sha256, Sha512 };

/* Length in bytes of a digest of the given algorithm (32 or 64). */
size_t digestSize(DigestAlg alg);

/* Whether SHA-256 runs on the processor's SHA instructions rather than the crypto library. */
bool sha256Accelerated();

/* One running digest. Not copyable; update() may be called any number of times before finish(). */
class Digest {
public:
    explicit Digest(DigestAlg alg);
    ~Digest();
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    DigestAlg alg() const { return alg_; }
    /* Returns false when the crypto library reports a failure. */
    bool update(const void *data, size_t len);
    /* Writes digestSize(alg()) bytes to out; the digest cannot be updated afterwards. */
    bool finish(uint8_t *out);

private:
    struct State;
    DigestAlg alg_;
    std::unique_ptr<State> state_;
    bool ok_ = true;
};

/* Streams shorter than this are hashed on the calling thread: below it, starting a thread and
 * handing the bytes over cost more than the hashing they would overlap. */
constexpr size_t kThreadedDigestMin = size_t{1} << 20;

/* A digest computed on its own thread: feed() copies the bytes into a bounded queue and returns, so
 * hashing overlaps with the caller's own work (the tar extractor's inflating and writing). The first
 * bytes, up to kThreadedDigestMin, are hashed in feed() itself; the thread starts only when more come.
 * Without a thread, or without memory for a copy, feed() hashes the bytes itself: it never throws. */
class BackgroundDigest {
public:
    explicit BackgroundDigest(DigestAlg alg);
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest &) = delete;
    BackgroundDigest &operator=(const BackgroundDigest &) = delete;

    void feed(const void *data, size_t len) noexcept;
    /* Waits for every fed byte to be hashed and writes the digest; false on a failure. */
    bool finish(uint8_t *out);

private:
    struct Queue;
    void run();
    bool startWorker() noexcept;
    Digest digest_;
    std::unique_ptr<Queue> q_;
    size_t inlineBytes_ = 0; /* hashed by feed() before the thread started */
    bool inlineOnly_ = false; /* no thread could be started: feed() hashes everything */
    bool finished_ = false;
};

/* Parses an algorithm name as written in digests ("sha256", "sha512"); false for anything else. */
bool digestAlgFromName(const char *name, size_t len, DigestAlg *alg);

/* Whether the first 2 * n characters of `hex` spell the n bytes of `sum`: each pair is read as a
 * base-16 number, so either case of hex digits matches; any other character does not. */
bool sumMatchesHex(const uint8_t *sum, size_t n, const char *hex);

} // namespace qmc

#endif
