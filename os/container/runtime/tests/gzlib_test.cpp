/* Streaming gzip reader: opening, bounded reads, several members and every kind of damage. */
#include "gzlib.h"
#include "qmcGzLib.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tar_fixture.h"

namespace {

using tartest::gzipMember;
using tartest::TempDir;
using tartest::writeFile;

// The bytes depend only on n, so a test can build the data again or compare against it without
// keeping a file. About one byte in seven comes from the generator and the others follow a cycle
// of 13 letters, which gives a compressor both repeats and breaks in them.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    // The generator state is unsigned, so its multiplication wraps modulo 2^32, which is well
    // defined.
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245 + 12345;
        s[i] = static_cast<char>((x >> 16) % 7 == 0 ? (x >> 8) : 'a' + i % 13);
    }
    return s;
}

/* Reads the whole stream in chunks of the given size; returns false when a read fails. */
bool readAll(gzFile f, unsigned chunk, std::string *out)
{
    // The chunk must be above 0, since ugzread answers a zero length with -1 and that would look
    // like a failed read.
    std::vector<char> buf(chunk);
    for (;;) {
        int n = ugzread(f, buf.data(), chunk);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // A read may return fewer bytes than asked, so only the n bytes delivered are appended.
        // After a failure, out still holds what came before it.
        out->append(buf.data(), static_cast<size_t>(n));
    }
}

TEST(Gzip, ReadsWhatGzipWroteInAnyChunkSize)
{
    TempDir tmp;
    std::string data = pattern(300000);
    writeFile(tmp / "plain", data);
    // With -k gzip leaves the plain file beside plain.gz.
    tartest::sh("gzip -k -9 '" + tmp / "plain" + "'");
    // The sizes run from one byte per call to 1 MiB, which is more than the 300000 bytes of data.
    for (unsigned chunk : {1u, 511u, 4096u, 65536u, 1u << 20}) {
        gzFile f = ugzopen((tmp / "plain.gz").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string out;
        EXPECT_TRUE(readAll(f, chunk, &out)) << chunk;
        EXPECT_EQ(out, data) << chunk;
        // outOffset counts uncompressed bytes handed out, so it ends at 300000 whatever the chunk
        // size.
        EXPECT_EQ(f->outOffset, data.size());
        EXPECT_EQ(ugzclose(f), 0);
    }
}

TEST(Gzip, ReadsEveryMemberAndOptionalHeaderFields)
{
    TempDir tmp;
    std::string a = pattern(70000), b = "second member", c;
    // The first member carries the optional header fields and the third is empty. As 70000 is
    // seven times 10000, a read can end exactly where the first member does; a 0 returned there
    // would end readAll early and lose the second.
    writeFile(tmp / "multi.gz", gzipMember(a, true) + gzipMember(b) + gzipMember(c));
    gzFile f = ugzopen((tmp / "multi.gz").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string out;
    EXPECT_TRUE(readAll(f, 10000, &out));
    EXPECT_EQ(out, a + b);
    ugzclose(f);
}

TEST(Gzip, ShortReadAtTheEndThenZero)
{
    TempDir tmp;
    // 13240 is 10240 + 3000: one full read, one short read, then 0 for the end.
    writeFile(tmp / "s.gz", gzipMember(pattern(13240)));
    gzFile f = ugzopen((tmp / "s.gz").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<char> buf(10240);
    EXPECT_EQ(ugzread(f, buf.data(), 10240), 10240);
    EXPECT_EQ(ugzread(f, buf.data(), 10240), 3000);
    EXPECT_EQ(ugzread(f, buf.data(), 10240), 0);
    // A zero length is an error and not 0, so that 0 keeps the single meaning of end of stream.
    EXPECT_EQ(ugzread(f, buf.data(), 0), -1);
    EXPECT_EQ(ugzread(nullptr, buf.data(), 10), -1);
    EXPECT_EQ(ugzread(f, nullptr, 10), -1);
    EXPECT_EQ(ugzclose(f), 0);
    EXPECT_EQ(ugzclose(nullptr), -1);
}

TEST(Gzip, OpenRefusesWhatIsNotGzip)
{
    TempDir tmp;
    // Only the magic and the method byte are present, while a gzip header has at least 10 bytes.
    writeFile(tmp / "three", "\x1f\x8b\x08");
    tartest::Tar().file("a", "x").end().save(tmp / "plain.tar");
    // The explicit length 10 keeps the zero bytes of the literal. Flag byte 0xe0 sets the three
    // reserved bits.
    writeFile(tmp / "badflags", std::string("\x1f\x8b\x08\xe0\0\0\0\0\0\x03", 10) + "xxxxxxxx");
    std::string badHcrc = gzipMember("x", true);
    // 10 + 6 + 9 + 10 = 35, so the two CRC bytes are at 35 and 36, and this flips a bit in the
    // second.
    badHcrc[36] ^= 1; /* the header CRC follows the 10 fixed bytes, FEXTRA (6), FNAME (9) and FCOMMENT (10) */
    writeFile(tmp / "badhcrc", badHcrc);
    // Nothing ever writes to this FIFO, so an open that waited for a writer would hang the test.
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    for (const char *name : {"three", "plain.tar", "badflags", "badhcrc", "missing", "fifo"}) {
        EXPECT_EQ(ugzopen((tmp / name).c_str(), "rb"), nullptr) << name;
        EXPECT_EQ(qmcGzArchiveCreate((tmp / name).c_str()), nullptr) << name;
    }
    EXPECT_EQ(ugzopen(nullptr, "rb"), nullptr);
    EXPECT_EQ(ugzopen((tmp / "three").c_str(), nullptr), nullptr);
    EXPECT_EQ(qmcGzArchiveCreate(nullptr), nullptr);
}

/* Damage anywhere must fail a read, never pass for a quiet end of the stream. */
TEST(Gzip, DamageFailsTheRead)
{
    std::string data = pattern(50000);
    // Two sources are damaged: a member built by the fixture, and the output of the gzip program,
    // whose data is really compressed.
    std::string good = gzipMember(data);
    TempDir src;
    tartest::writeFile(src / "p", data);
    tartest::sh("gzip -9 '" + src / "p" + "'");
    std::string real = tartest::readFile(src / "p.gz");
    // A member ends in 8 bytes, CRC-32 then ISIZE, so size - 8 hits the first and size - 4 the
    // second. Cutting 3 bytes leaves the CRC whole and ISIZE incomplete.
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"flipped stored byte", [&] { std::string s = good; s[s.size() / 2] ^= 0x55; return s; }()},
        {"flipped deflate byte", [&] { std::string s = real; s[s.size() / 3] ^= 0x55; return s; }()},
        {"wrong CRC-32", [&] { std::string s = good; s[s.size() - 8] ^= 1; return s; }()},
        {"wrong ISIZE", [&] { std::string s = good; s[s.size() - 4] ^= 1; return s; }()},
        {"truncated data", good.substr(0, good.size() / 2)},
        {"truncated trailer", good.substr(0, good.size() - 3)},
        {"garbage after the member", good + "garbage!"},
        {"damaged second member", good + [&] { std::string s = gzipMember("abc"); s[s.size() - 8] ^= 1; return s; }()},
    };
    TempDir tmp;
    for (const Case &c : cases) {
        writeFile(tmp / "d.gz", c.bytes);
        gzFile f = ugzopen((tmp / "d.gz").c_str(), "rb");
        // Opening still succeeds, because each case leaves the first header intact and the damage
        // shows only while reading.
        ASSERT_NE(f, nullptr) << c.what;
        std::string out;
        EXPECT_FALSE(readAll(f, 8192, &out)) << c.what;
        // The error number is checked before ugzclose, which could change it.
        EXPECT_EQ(errnoGet(), QMC_EBADMSG) << c.what;
        ugzclose(f);

        GZ_ARCHIVE *gz = qmcGzArchiveCreate((tmp / "d.gz").c_str());
        ASSERT_NE(gz, nullptr);
        std::vector<char> buf(8192);
        // The adapter returns 0 for the end and for a failure alike, so the loop stops either way
        // and only qmcGzArchiveDamaged tells them apart.
        while (gz->tc.read(gz, buf.data(), buf.size()) > 0) {
        }
        EXPECT_TRUE(qmcGzArchiveDamaged(gz)) << c.what;
        qmcGzArchiveDelete(gz);
    }
}

TEST(GzArchive, ReadAdapterTurnsFailuresIntoZero)
{
    TempDir tmp;
    writeFile(tmp / "a.gz", gzipMember("hello"));
    GZ_ARCHIVE *gz = qmcGzArchiveCreate((tmp / "a.gz").c_str());
    ASSERT_NE(gz, nullptr);
    // tc lies at the very start of GZ_ARCHIVE, so one address serves as a pointer to either.
    EXPECT_EQ(reinterpret_cast<void *>(gz), reinterpret_cast<void *>(&gz->tc));
    char buf[16];
    EXPECT_EQ(qmcGzRead(gz, buf, 0), 0u);
    EXPECT_EQ(qmcGzRead(nullptr, buf, 5), 0u);
    EXPECT_EQ(qmcGzRead(gz, nullptr, 5), 0u);
    // Refused arguments return 0 as well, but must not mark the archive as damaged or consume any
    // data: the next read still gets all of "hello".
    EXPECT_FALSE(qmcGzArchiveDamaged(gz));
    EXPECT_EQ(qmcGzRead(gz, buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(qmcGzRead(gz, buf, sizeof buf), 0u);
    EXPECT_FALSE(qmcGzArchiveDamaged(gz));
    qmcGzArchiveDelete(gz);
    qmcGzArchiveDelete(nullptr);
}

} // namespace
