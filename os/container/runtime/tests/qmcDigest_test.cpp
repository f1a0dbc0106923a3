/* Tests of the runtime's digests: a BackgroundDigest gives the digest of exactly the bytes fed, in
 * their order, whether they were hashed in feed() itself, on its thread, or both. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
