/* Tests of the runtime's digests: a BackgroundDigest gives the digest of exactly the bytes fed, in
 * their order, whether they were hashed in feed() itself, on its thread, or both. */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include "qmcDigest.h"

namespace {

constexpr size_t kLimit = qmc::kThreadedDigestMin;

struct Feeding {
    const char *name;
    std::vector<size_t> pieces; /* lengths fed one after the other */
};

void PrintTo(const Feeding &f, std::ostream *os) { *os << f.name; }

const Feeding kFeedings[] = {
    {"Nothing", {}},
    {"SmallPieces", {1, 100, 4096}},
    {"JustBelowTheLimit", {kLimit - 1}},
    {"ExactlyTheLimit", {kLimit}},
    {"SmallThenAcrossTheLimit", {10, kLimit, 10}},
    {"ManyPiecesAcrossTheLimit", std::vector<size_t>(40, 64u << 10)},
    {"EmptyPiecesBetween", {0, 5, 0, kLimit + 3, 0}},
};

class BackgroundDigestFeeding : public testing::TestWithParam<Feeding> {};

/* Bytes that differ from position to position, so that a lost, repeated or reordered piece changes
 * the digest. */
std::string patterned(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return s;
}

std::vector<uint8_t> oneShot(qmc::DigestAlg alg, const std::string &bytes)
{
    std::vector<uint8_t> sum(qmc::digestSize(alg));
    qmc::Digest d(alg);
    EXPECT_TRUE(d.update(bytes.data(), bytes.size()));
    EXPECT_TRUE(d.finish(sum.data()));
    return sum;
}

TEST_P(BackgroundDigestFeeding, MatchesTheDigestOfTheWholeStream)
{
    size_t total = 0;
    for (size_t n : GetParam().pieces)
        total += n;
    const std::string bytes = patterned(total);
    for (qmc::DigestAlg alg : {qmc::DigestAlg::Sha256, qmc::DigestAlg::Sha512}) {
        qmc::BackgroundDigest bg(alg);
        size_t at = 0;
        for (size_t n : GetParam().pieces) {
            bg.feed(bytes.data() + at, n);
            at += n;
        }
        std::vector<uint8_t> sum(qmc::digestSize(alg));
        ASSERT_TRUE(bg.finish(sum.data()));
        EXPECT_EQ(sum, oneShot(alg, bytes)) << (alg == qmc::DigestAlg::Sha256 ? "sha256" : "sha512");
        EXPECT_FALSE(bg.finish(sum.data())) << "a second finish";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BackgroundDigestFeeding, testing::ValuesIn(kFeedings),
                         [](const auto &info) { return std::string(info.param.name); });

std::string hex(const std::vector<uint8_t> &sum)
{
    std::string s;
    char b[3];
    for (uint8_t v : sum) {
        snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

/* SHA-256 (on the processor's instructions where it has them) against published values and, for
 * every length around the block and padding boundaries fed in pieces of several sizes, against the
 * crypto library's own. */
TEST(Sha256, MatchesKnownValuesAndTheCryptoLibrary)
{
    std::cout << "sha256 on " << (qmc::sha256Accelerated() ? "SHA instructions" : "the crypto library") << "\n";
    EXPECT_EQ(hex(oneShot(qmc::DigestAlg::Sha256, "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(oneShot(qmc::DigestAlg::Sha256, "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(oneShot(qmc::DigestAlg::Sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex(oneShot(qmc::DigestAlg::Sha256, std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    const std::string bytes = patterned(1100);
    for (size_t len = 0; len <= bytes.size(); len += (len < 260 ? 1 : 97)) {
        uint8_t want[32];
        ASSERT_EQ(mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(bytes.data()), len, want, 0), 0);
        for (size_t piece : {len ? len : 1, size_t{1}, size_t{7}, size_t{64}, size_t{65}}) {
            qmc::Digest d(qmc::DigestAlg::Sha256);
            for (size_t at = 0; at < len; at += piece)
                ASSERT_TRUE(d.update(bytes.data() + at, std::min(piece, len - at)));
            std::vector<uint8_t> sum(32);
            ASSERT_TRUE(d.finish(sum.data()));
            ASSERT_EQ(sum, std::vector<uint8_t>(want, want + 32)) << "length " << len << " in pieces of " << piece;
        }
    }
}

/* A digest left unfinished (an extraction that failed half-way) stops its thread when destroyed. */
TEST(BackgroundDigest, UnfinishedDigestIsDestroyedCleanly)
{
    const std::string bytes = patterned(kLimit + 10);
    for (size_t n : {size_t{10}, bytes.size()}) {
        qmc::BackgroundDigest bg(qmc::DigestAlg::Sha256);
        bg.feed(bytes.data(), n);
    }
}

} // namespace
