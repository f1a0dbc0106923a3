/* Tar extractor: real archives of every common format, hostile archives, and whiteouts. */
#include "qmcTarLib.h"
#include "qmcUtil.h"

#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tar_fixture.h"

namespace {

using tartest::exists;
using tartest::Header;
using tartest::lstatOf;
using tartest::readFile;
using tartest::sh;
using tartest::snapshot;
using tartest::Tar;
using tartest::TempDir;
using tartest::writeFile;

// Checks a tar extractor by feeding it archives and comparing the returned status, errno and the
// tree left on disk with what is expected. RealArchives packs one source tree with GNU tar or a
// Python script and wants the same tree back, compared through snapshot. The Extract tests mostly
// build their archives in memory with Tar and Header, save them below tmp and unpack them into
// tmp/out, with tmp/outside beside it as the place that has to stay unchanged. Whiteouts extends
// that fixture with a lower tree already unpacked and an upper archive to put on top. The target
// is not emptied between extractions of one test, so a case that needs a clean tree removes and
// remakes it through sh.
constexpr int64_t kTime = 1600000000;

/* A source tree with nested directories, assorted modes and times, an empty and a larger file, and
 * (unless shortNames) a path longer than the classic 100-byte name field. */
void makeSourceTree(const std::string &root, bool shortNames)
{
    sh("mkdir -p '" + root + "/a/b/c' '" + root + "/empty'");
    writeFile(root + "/a/f1", "one");
    writeFile(root + "/a/b/exec", "#!/bin/sh\n");
    // The size is 1048576 + 3 bytes, which is no multiple of 512, so the last block of this member
    // is padded and a reader that miscounts the padding loses the next header.
    writeFile(root + "/a/b/c/private", std::string(1 << 20, 'p') + "end");
    writeFile(root + "/zero", "");
    chmod((root + "/a/b/exec").c_str(), 0755);
    chmod((root + "/a/b/c/private").c_str(), 0600);
    chmod((root + "/a/b").c_str(), 0750);
    if (!shortNames) {
        // Relative to the root the file path has 60 + 1 + 70 + 1 + 90 = 222 characters. It still
        // fits ustar, which can split it into a prefix of 131 characters (limit 155) and a name of
        // 90 (limit 100).
        std::string deep = root + "/" + std::string(60, 'd') + "/" + std::string(70, 'e');
        sh("mkdir -p '" + deep + "'");
        writeFile(deep + "/" + std::string(90, 'n'), "long name");
    }
    /* Times last, deepest first, so that making entries does not change them again. */
    sh("cd '" + root + "' && find . -mindepth 1 -depth -exec touch -h -d @1500000000 {} +");
    // A second time on one file and on one directory that has entries. The directory keeps it
    // after extraction only if its time is set after its contents are made. Touching these two
    // does not alter the times of their parents.
    sh("touch -d @1400000000 '" + root + "/a/f1' '" + root + "/a/b'");
}

// The parameter is the file name of the archive, and the test reads from it which tool, format and
// compression to use.
class RealArchives : public ::testing::TestWithParam<std::string> {};

/* GNU tar's v7, ustar, gnu and pax formats and Python's tarfile formats, plain and gzip. */
TEST_P(RealArchives, ExtractToTheSameTreeAsTheSource)
{
    TempDir tmp;
    const std::string archive = GetParam();
    // The v7 header has only the 100-byte name field and no prefix, so the tree for that format is
    // built without the 222-character path.
    bool v7 = archive.find("v7") != std::string::npos;
    makeSourceTree(tmp / "src", v7);
    // The / operator binds tighter than +, so each tmp / "name" becomes a full path before the
    // pieces of the command are joined.
    sh("mkdir '" + tmp / "out" + "' '" + tmp / "arch" + "'");
    if (archive.rfind("gnutar-", 0) == 0) {
        // Takes the text between the 7 characters of "gnutar-" and the first dot: in
        // "gnutar-posix.tar.gz" the dot is at index 12, so 5 characters from index 7 give "posix",
        // which goes to --format as it is.
        std::string fmt = archive.substr(7, archive.find('.') - 7);
        bool gz = archive.find(".gz") != std::string::npos;
        // Packing from inside the source directory with the names listed by ls -A gives members
        // such as "a/f1" without a leading "./". The list is split by the shell at blanks, so
        // names at the top of the source tree must not contain any.
        sh("cd '" + tmp / "src" + "' && tar --format=" + fmt + (gz ? " -czf " : " -cf ") + "'" + tmp / "arch" + "/" +
           archive + "' $(ls -A)");
    } else {
        // The script gets only the source and output directories, not the wanted format; the test
        // then opens the file in the output directory whose name equals the parameter.
        sh(std::string(QMC_TEST_PYTHON) + " '" + QMC_TEST_HELPERS + "/make_archives.py' '" + tmp / "src" + "' '" +
           tmp / "arch" + "'");
    }
    ASSERT_EQ(qmcUtilUntar((tmp / "arch/" + archive).c_str(), (tmp / "out").c_str()), OK) << strerror(errno);
    auto want = snapshot(tmp / "src");
    auto got = snapshot(tmp / "out");
    // The loop below walks only the expected paths, so an additional entry in the output shows up
    // here alone. The size has to be compared first, because got[path] inserts an empty node for a
    // path that is absent.
    EXPECT_EQ(got.size(), want.size());
    for (const auto &[path, node] : want)
        EXPECT_EQ(got[path], node) << path;
}

INSTANTIATE_TEST_SUITE_P(Formats, RealArchives,
                         ::testing::Values("gnutar-v7.tar", "gnutar-ustar.tar", "gnutar-gnu.tar", "gnutar-posix.tar",
                                           "gnutar-gnu.tar.gz", "gnutar-posix.tar.gz", "py-ustar.tar",
                                           "py-gnu.tar", "py-pax.tar", "py-ustar.tar.gz", "py-pax.tar.gz"),
                         [](const auto &info) {
                             // Test names in googletest may hold only letters, digits and
                             // underscores, so "gnutar-v7.tar" becomes "gnutar_v7_tar". Parameters
                             // must stay distinct after this replacement, as duplicate names are
                             // refused.
                             std::string n = info.param;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

/* A target directory beside a directory the archive must never reach. */
class Extract : public ::testing::Test {
protected:
    // Googletest builds a new fixture object for each test, so these directories are made afresh
    // in that test's own tmp.
    void SetUp() override
    {
        sh("mkdir '" + tmp / "out" + "' '" + tmp / "outside" + "'");
        writeFile(tmp / "outside/victim", "precious");
    }
    // Writes the archive to tmp/a.tar, replacing the one from an earlier call, and unpacks it into
    // tmp/out on top of whatever is there. Without opts the extractor gets a null options pointer,
    // which the tests treat as the classic behaviour.
    STATUS extract(const Tar &t, int bFactor = 200, const QMC_TAR_OPTIONS *opts = nullptr)
    {
        t.save(tmp / "a.tar");
        // Clears what earlier calls left behind, so that an errno checked after a failure comes
        // from this extraction.
        errnoSet(0);
        return qmcTarExtractWith((tmp / "a.tar").c_str(), (tmp / "out").c_str(), bFactor, opts);
    }
    // The content check catches a write through to the victim, and the count of one entry catches
    // a file added beside it or the victim's removal.
    void expectOutsideUntouched()
    {
        EXPECT_EQ(readFile(tmp / "outside/victim"), "precious");
        EXPECT_EQ(snapshot(tmp / "outside").size(), 1u);
    }
    TempDir tmp;
};

// Six entries are expected: etc, etc/x, a, a/b, dir and dir/sub. A leading slash, "./" and doubled
// slashes vanish, and a backslash counts as a separator. The first "dir\sub" comes before "dir/"
// and is dropped for lack of a parent, while the second one lands. The empty name and "/" leave
// nothing to create and are passed over without an error.
TEST_F(Extract, NamesAreCondensedBeneathTheTarget)
{
    Tar t;
    t.dir("etc/").file("./a//b", "ab").file("/etc/x", "x").file("dir\\sub", "s").dir("dir/");
    t.file("dir\\sub", "s").file("", "nameless").file("/", "root").end();
    // The archive has no member for the directory "a", and a file whose parent is absent is
    // skipped, so the directory has to exist beforehand.
    sh("mkdir '" + tmp / "out/a" + "'");
    ASSERT_EQ(extract(t), OK);
    EXPECT_EQ(readFile(tmp / "out/a/b"), "ab");
    EXPECT_EQ(readFile(tmp / "out/etc/x"), "x");
    EXPECT_EQ(readFile(tmp / "out/dir/sub"), "s");
    EXPECT_EQ(snapshot(tmp / "out").size(), 6u);
}

TEST_F(Extract, HostileMembersNeverReachOutsideTheTarget)
{
    // The field err is compared only when result is ERROR. A ".." component is refused with EPERM,
    // a NUL inside a pax path with QMC_EBADMSG. Those strings are given an explicit length (2 + 1
    // + 15 = 18), since a plain literal would end at the NUL. In the two link cases the link
    // member is skipped and extraction goes on: "link/victim" then has no parent directory, and
    // "hard" becomes an ordinary new file.
    struct Case {
        const char *what;
        Tar tar;
        STATUS result;
        int err;
    } cases[] = {
        {"dot-dot", Tar().file("../outside/victim", "evil").end(), ERROR, EPERM},
        {"inner dot-dot", Tar().dir("a/").file("a/../../outside/victim", "evil").end(), ERROR, EPERM},
        {"pax path dot-dot", Tar().pax({{"path", "../outside/victim"}}).file("harmless", "evil").end(), ERROR, EPERM},
        {"GNU long name dot-dot", Tar().longName("x/../../outside/victim").file("harmless", "evil").end(), ERROR,
         EPERM},
        /* A C-string view of "..\0" is "..": the name must fail, not be cut at the NUL. */
        {"pax path with a NUL", Tar().pax({{"path", std::string("..\0/outside/victim", 18)}}).file("x", "evil").end(),
         ERROR, QMC_EBADMSG},
        {"pax path NUL at the top", Tar().pax({{"path", std::string("..\0", 3)}}).file("x", "evil").end(), ERROR,
         QMC_EBADMSG},
        {"symlink then file through it",
         Tar().header(Header("link", '2', 0)).file("link/victim", "evil").end(), OK, 0},
        {"hard link then write", Tar().header(Header("hard", '1', 0)).file("hard", "new").end(), OK, 0},
    };
    /* In one tree an existing entry at a member's path is deleted first: a name that escaped would
     * delete outside the target. */
    for (QMC_TAR_WHITEOUT mode : {QMC_TAR_WHITEOUT_NONE, QMC_TAR_WHITEOUT_APPLY}) {
        // The braces zero every option, so only the whiteout mode differs between the two rounds.
        QMC_TAR_OPTIONS o{};
        o.whiteout = mode;
        for (Case &c : cases) {
            EXPECT_EQ(extract(c.tar, 200, &o), c.result) << c.what << " mode " << mode;
            if (c.result == ERROR) {
                EXPECT_EQ(errnoGet(), c.err) << c.what << " mode " << mode;
            }
            expectOutsideUntouched();
            // A fresh target for the next case, because a file or directory left by this one could
            // change how its members are handled.
            sh("rm -rf '" + tmp / "out" + "' && mkdir '" + tmp / "out" + "'");
        }
    }
}

/* A flattened tree is extracted over whatever it holds: links already there must not redirect. */
TEST_F(Extract, LinksAlreadyInTheTargetAreNeverFollowed)
{
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "out/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "outside/victim").c_str(), (tmp / "out/filelink").c_str()), 0);
    // This name shares its inode with the victim, so opening it for writing would change the
    // victim's content. The old name has to be removed and a new file created.
    ASSERT_EQ(link((tmp / "outside/victim").c_str(), (tmp / "out/hardlink").c_str()), 0);
    // Opening a FIFO for writing blocks until a reader appears, so an extractor that opened this
    // path instead of replacing it would hang.
    ASSERT_EQ(mkfifo((tmp / "out/fifo").c_str(), 0600), 0);
    Tar t;
    t.file("dirlink/victim", "evil").file("dirlink/new", "evil").file("filelink", "replaced");
    t.file("hardlink", "replaced").file("fifo", "replaced").end();
    // The two files below dirlink are skipped, since a link to a directory does not count as a
    // parent, and the result is still OK.
    ASSERT_EQ(extract(t), OK) << strerror(errno);
    EXPECT_EQ(readFile(tmp / "outside/victim"), "precious");
    EXPECT_FALSE(exists(tmp / "outside/new"));
    EXPECT_TRUE(S_ISLNK(lstatOf(tmp / "out/dirlink").st_mode));
    for (const char *name : {"filelink", "hardlink", "fifo"}) {
        EXPECT_TRUE(S_ISREG(lstatOf(tmp / "out/" + name).st_mode)) << name;
        EXPECT_EQ(readFile(tmp / "out/" + name), "replaced") << name;
    }
    // Back to a single link: the name in the target was unlinked and not written through.
    EXPECT_EQ(lstatOf(tmp / "outside/victim").st_nlink, 1u);

    ASSERT_EQ(unlink((tmp / "out/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "out/dirlink").c_str()), 0);
    // A directory member in such a place ends the extraction with ENOTDIR, whereas a file member
    // there was only skipped above.
    EXPECT_EQ(extract(Tar().dir("dirlink/sub/").end()), ERROR) << "a directory below a link";
    EXPECT_EQ(errnoGet(), ENOTDIR);
    EXPECT_FALSE(exists(tmp / "outside/sub"));
}

TEST_F(Extract, LinksDevicesAndFifosAreSkippedAndSetuidBitsDropped)
{
    Tar t;
    // A character device with major 1 and minor 3, written into the ustar device number fields at
    // offsets 329 and 337.
    Header dev("dev", '3', 0);
    dev.setOctal(329, 8, 1);
    dev.setOctal(337, 8, 3);
    t.header(Header("sym", '2', 0)).header(Header("hard", '1', 0)).header(dev).header(Header("fifo", '6', 0));
    t.header(Header("withdata", '2', 5)).data("12345"); /* a link that claims data: skipped whole */
    // The setuid and setgid bits are dropped and the rest is kept: 04755 gives 0755 and 02775
    // gives 0775. That both files arrive also shows that the 5 bytes claimed by the link before
    // them were stepped over together with their padding.
    t.file("suid", "s", 04755).file("sgid", "g", 02775).end();
    ASSERT_EQ(extract(t), OK);
    auto tree = snapshot(tmp / "out");
    EXPECT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree["suid"].mode, 0755u);
    EXPECT_EQ(tree["sgid"].mode, 0775u);
}

TEST_F(Extract, SizesAre64BitOctalOrBase256AndOutOfRangeFails)
{
    // The member "after" is found only if the reader takes 5 from the binary field and moves on by
    // one whole data block.
    Header b256("b256", '0', 0);
    b256.setSizeBase256(5);
    ASSERT_EQ(extract(Tar().header(b256).data("12345").file("after", "ok").end()), OK) << strerror(errno);
    EXPECT_EQ(readFile(tmp / "out/b256"), "12345");
    EXPECT_EQ(readFile(tmp / "out/after"), "ok");

    // Sizes that have to be refused. The size field covers bytes 124 to 135, so a 1 in byte 127
    // has eight bytes below it and means 2^64; cut to 64 bits it would read as 0 and pass for an
    // empty member. In the digits case, 9 and x are not octal.
    struct Case {
        const char *what;
        Header h;
    } cases[] = {
        {"negative base-256", [] { Header h("neg", '0', 0); h.setSizeBase256(1, true); return h; }()},
        {"base-256 beyond 63 bits", [] { Header h("big", '0', 0); h.setSizeBase256(0); h.b[127] = 1; return h; }()},
        {"garbage digits", [] { Header h("bad", '0', 0); h.setText(124, 11, "0000000009x"); return h; }()},
        /* 8 GiB claimed: the data that follows must not be parsed as headers. */
        {"huge octal", Header("huge", '0', 077777777777ull)},
    };
    for (Case &c : cases) {
        // A complete small archive serves as the member's data. If the bad size were taken as 0,
        // the next block read would be its header and "smuggled" would be created.
        std::string inner = Tar().file("smuggled", "x").end().bytes();
        Tar t;
        t.header(c.h).data(inner);
        EXPECT_EQ(extract(t), ERROR) << c.what;
        EXPECT_EQ(errnoGet(), QMC_EBADMSG) << c.what;
        EXPECT_FALSE(exists(tmp / "out/smuggled")) << c.what;
    }
}

TEST_F(Extract, LongNamesAreHonouredOrTheMemberSkippedWhole)
{
    std::string longPath = std::string(120, 'p') + "/" + std::string(90, 'q');
    // The ustar way to a long path: 120 characters of prefix at offset 345, a slash and 90
    // characters of name make the 211 of longPath.
    Header prefixed(std::string(90, 'q'), '0', 2);
    prefixed.setText(345, 155, std::string(120, 'p'));
    Tar t;
    // The long name replaces the one in the header that follows, so this creates the directory of
    // 120 p's that the later members need as their parent, and "cut-dir-name" is not used.
    t.longName(std::string(120, 'p') + "/").dir("cut-dir-name/").header(prefixed).data("pf");
    t.longName(std::string(120, 'p') + "/gnu-long-" + std::string(100, 'g')).file("short", "gl");
    t.pax({{"path", std::string(120, 'p') + "/pax-long-" + std::string(100, 'x')}, {"mtime", "1234.5"}}).file("s2", "px");
    // A name of 2000 characters is beyond the path limit. The member must be dropped with its data
    // and not stored under the header's short name "cut", and the next header must still be found.
    t.longName(std::string(2000, 'z')).file("cut", "too long").file("next", "still read").end();
    ASSERT_EQ(extract(t), OK) << strerror(errno);
    EXPECT_EQ(readFile(tmp / "out/" + longPath), "pf");
    EXPECT_EQ(readFile(tmp / "out/" + std::string(120, 'p') + "/gnu-long-" + std::string(100, 'g')), "gl");
    std::string paxFile = tmp / "out/" + std::string(120, 'p') + "/pax-long-" + std::string(100, 'x');
    EXPECT_EQ(readFile(paxFile), "px");
    // The pax record gives 1234.5; only the whole seconds are checked.
    EXPECT_EQ(lstatOf(paxFile).st_mtim.tv_sec, 1234);
    EXPECT_EQ(readFile(tmp / "out/next"), "still read");
    EXPECT_FALSE(exists(tmp / "out/cut"));
    EXPECT_FALSE(exists(tmp / "out/short"));
}

/* Old GNU sparse members carry extension blocks outside their size: they are skipped whole. */
TEST_F(Extract, GnuSparseMembersAreSkippedWithoutLosingTheStream)
{
    std::string src = tmp / "src";
    sh("mkdir '" + src + "' && truncate -s 10M '" + src + "/sparse'");
    // Writes 4 bytes at 7 bytes past each of the first eight MiB marks, which leaves holes between
    // them. The old GNU header has room for four sparse entries, so eight separate pieces force
    // extension blocks.
    for (int i = 0; i < 8; i++)
        sh("printf data | dd of='" + src + "/sparse' bs=1 seek=" + std::to_string(i * 1048576 + 7) +
           " conv=notrunc status=none");
    writeFile(src + "/after", "after the sparse member");
    sh("cd '" + src + "' && tar --format=gnu --sparse -cf '" + tmp / "s.tar" + "' sparse after");
    std::string bytes = readFile(tmp / "s.tar");
    // Byte 156 is the member type and byte 482 the flag that extension blocks follow. Both are
    // checked first, because without them the extraction would succeed without exercising the
    // skip.
    ASSERT_EQ(bytes[156], 'S');
    ASSERT_NE(bytes[482], 0) << "the archive needs sparse extension blocks for this test";
    ASSERT_EQ(qmcUtilUntar((tmp / "s.tar").c_str(), (tmp / "out").c_str()), OK) << strerror(errno);
    EXPECT_EQ(readFile(tmp / "out/after"), "after the sparse member");
    EXPECT_FALSE(exists(tmp / "out/sparse"));
}

TEST_F(Extract, PaxSizeOverridesTheHeaderSize)
{
    Tar t;
    // The header says 0 and the pax record 5. Going by the header would make the block with
    // "12345" the next header.
    t.pax({{"size", "5"}}).header(Header("sized", '0', 0)).data("12345").file("after", "ok").end();
    ASSERT_EQ(extract(t), OK);
    EXPECT_EQ(readFile(tmp / "out/sized"), "12345");
    EXPECT_EQ(readFile(tmp / "out/after"), "ok");
    EXPECT_EQ(extract(Tar().pax({{"size", "-5"}}).file("x", "").end()), ERROR);
    // A valid extended header with no member after it, followed at once by the end of the archive,
    // is accepted.
    EXPECT_EQ(extract(Tar().pax({{"path", "noNewline"}}, 'x').end()), OK) << "well-formed record";
    Tar bad;
    // A pax record counts its own length: "9 path=x" plus a newline is 9 bytes. Here only 8 are
    // supplied, so the ninth byte comes from the block padding and is not the newline that has to
    // close the record.
    bad.header(Header("PaxHeaders/x", 'x', 9)).data("9 path=x").file("y", "").end();
    EXPECT_EQ(extract(bad), ERROR);
    EXPECT_EQ(errnoGet(), QMC_EBADMSG);
}

TEST_F(Extract, HeaderChecksumsAreUnsignedSums)
{
    // The é is two bytes above 127 in UTF-8. Each counts 256 less when summed as signed, so the
    // signed sum is 512 below the unsigned one and the two can be told apart.
    Header good("é-name", '0', 1);
    ASSERT_EQ(extract(Tar().header(good).data("1").end()), OK);
    Header signedSum("é-signed", '0', 1);
    signedSum.seal(true);
    // The false keeps the checksum already in the header; otherwise the deliberately different sum
    // would be replaced by a correct one.
    EXPECT_EQ(extract(Tar().header(signedSum, false).data("1").end()), ERROR);
    EXPECT_EQ(errnoGet(), QMC_EBADMSG);
    Header flipped("flip", '0', 1);
    flipped.seal();
    // Turns the "f" of the name into "g" after sealing, which puts the stored sum off by one.
    flipped.b[0] ^= 1;
    EXPECT_EQ(extract(Tar().header(flipped, false).data("1").end()), ERROR);
    /* The right sum, written in base-256: the checksum field is read as octal only. */
    Header b256("b256-sum", '0', 1);
    b256.seal();
    // Reads back the correct octal sum, so that only its notation changes. Rewriting the field
    // does not alter the sum itself, because the checksum is defined with its own eight bytes
    // counted as spaces.
    unsigned long sum = strtoul(reinterpret_cast<const char *>(b256.b + 148), nullptr, 8);
    memset(b256.b + 148, 0, 8);
    // The top bit of the first byte marks a base-256 number; the loop then fills bytes 155 down to
    // 149, lowest byte last in the field.
    b256.b[148] = 0x80;
    for (int i = 7; i >= 1; i--, sum >>= 8)
        b256.b[148 + i] = static_cast<unsigned char>(sum & 0xff);
    EXPECT_EQ(extract(Tar().header(b256, false).data("1").end()), ERROR);
    EXPECT_EQ(errnoGet(), QMC_EBADMSG);
}

TEST_F(Extract, ArchiveMustEndWithAZeroBlock)
{
    // One zero block is enough, and nothing but zeros is a valid empty archive, while zero bytes
    // of input is not. The cut case keeps the header and 512 of 2000 data bytes. In the partial
    // case 4 extra bytes after the end still fail, since the length is then no multiple of 512.
    struct Case {
        const char *what;
        std::string bytes;
        STATUS result;
    } cases[] = {
        {"one zero block", Tar().file("f", "x").end(1).bytes(), OK},
        {"no zero block", Tar().file("f", "x").bytes(), ERROR},
        {"cut inside the data", Tar().file("f", std::string(2000, 'x')).bytes().substr(0, 1024), ERROR},
        {"partial block", Tar().file("f", "x").end().bytes() + "tail", ERROR},
        {"empty", "", ERROR},
        {"only zeros", std::string(10240, '\0'), OK},
    };
    for (const Case &c : cases) {
        writeFile(tmp / "c.tar", c.bytes);
        EXPECT_EQ(qmcUtilUntar((tmp / "c.tar").c_str(), (tmp / "out").c_str()), c.result) << c.what;
    }
}

/* The stream observer sees the whole uncompressed archive, padding included, for any blocking. */
TEST_F(Extract, StreamObserverSeesEveryUncompressedByte)
{
    Tar t;
    // The archive has 512 + 3072 + 512 + 512 + 30 * 512 = 19968 bytes, or 39 blocks. That is no
    // multiple of 4 or 200, so with those blocking factors the last record is short.
    t.file("a", std::string(3000, 'a')).file("b", "b").end(30);
    // The split at 7000 lies 344 bytes into a block, so one block has to be put together from two
    // gzip members. It also lies in the trailing zeros, which means the observer must be served
    // past the first end block.
    writeFile(tmp / "a.tar.gz", tartest::gzipMember(t.bytes().substr(0, 7000)) + tartest::gzipMember(t.bytes().substr(7000)));
    for (int bf : {0, 1, 4, 200}) {
        std::string seen;
        QMC_TAR_OPTIONS o{};
        // The lambda captures nothing and reaches the string through the context pointer. It
        // appends, so the pieces must arrive in order and without repeats to equal the archive.
        o.streamCb = [](void *ctx, const void *d, size_t n) {
            static_cast<std::string *>(ctx)->append(static_cast<const char *>(d), n);
        };
        o.streamCtx = &seen;
        ASSERT_EQ(qmcTarExtractWith((tmp / "a.tar.gz").c_str(), (tmp / "out").c_str(), bf, &o), OK) << bf;
        EXPECT_EQ(seen, t.bytes()) << bf;
    }
}

TEST_F(Extract, DamagedGzipFailsEvenAfterTheEndBlock)
{
    std::string tar = Tar().file("f", "data").end(20).bytes();
    std::string gz = tartest::gzipMember(tar);
    // A gzip member ends with four CRC bytes and four length bytes. Offset size - 6 falls in the
    // CRC, and the last byte of the second member in its length. In that case the first member is
    // a complete valid archive, so the error appears only if reading goes on to the end of the
    // compressed stream.
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"CRC mismatch", [&] { std::string s = gz; s[s.size() - 6] ^= 1; return s; }()},
        {"truncated", gz.substr(0, gz.size() - 5000)},
        {"second member damaged", gz + [&] { std::string s = tartest::gzipMember(std::string(512, '\0')); s[s.size() - 1] ^= 1; return s; }()},
    };
    for (const Case &c : cases) {
        writeFile(tmp / "d.tar.gz", c.bytes);
        EXPECT_EQ(qmcUtilUntar((tmp / "d.tar.gz").c_str(), (tmp / "out").c_str()), ERROR) << c.what;
        EXPECT_EQ(errnoGet(), QMC_EBADMSG) << c.what;
    }
}

TEST_F(Extract, DirectoriesAndFilesCarryTheirHeaderTimesAndModes)
{
    Tar t;
    // The directory "d" is read-only and older than what goes into it. Its mode set at once could
    // stop an unprivileged user from adding entries, and each new entry would change its time, so
    // both must be applied after the contents.
    t.dir("d/", 0555, kTime + 1).dir("d/e/", 0700, kTime + 2).file("d/e/f", "f", 0640, kTime + 3);
    t.file("d/g", "g", 0444, kTime + 4).dir("d/h", 0751, kTime + 5).end();
    ASSERT_EQ(extract(t), OK) << strerror(errno);
    auto tree = snapshot(tmp / "out");
    EXPECT_EQ(tree["d"], (tartest::Node{'d', 0555, kTime + 1, ""}));
    EXPECT_EQ(tree["d/e"], (tartest::Node{'d', 0700, kTime + 2, ""}));
    EXPECT_EQ(tree["d/e/f"], (tartest::Node{'f', 0640, kTime + 3, "f"}));
    EXPECT_EQ(tree["d/g"], (tartest::Node{'f', 0444, kTime + 4, "g"}));
    EXPECT_EQ(tree["d/h"], (tartest::Node{'d', 0751, kTime + 5, ""})) << "a directory by type alone";
    EXPECT_EQ(tree.size(), 5u) << "no bookkeeping file is left behind";
}

TEST_F(Extract, MissingParentsAndExistingDirectories)
{
    // A directory member without its parent ends the extraction, while a file member in the same
    // position, as below, is only dropped.
    EXPECT_EQ(extract(Tar().dir("c/d/").end()), ERROR);
    EXPECT_EQ(errnoGet(), ENOENT);

    ASSERT_EQ(extract(Tar().file("missing/f", "dropped").file("kept", "k").end()), OK);
    EXPECT_EQ(snapshot(tmp / "out").size(), 1u);

    sh("mkdir '" + tmp / "out/old" + "' && touch -d @1000 '" + tmp / "out/old" + "'");
    ASSERT_EQ(extract(Tar().dir("old/", 0700, kTime).end()), OK);
    EXPECT_EQ(lstatOf(tmp / "out/old").st_mtim.tv_sec, 1000) << "an existing directory keeps its time";

    writeFile(tmp / "out/plain", "p");
    EXPECT_EQ(extract(Tar().dir("plain/sub/").end()), ERROR);
    EXPECT_EQ(errnoGet(), ENOTDIR);
}

TEST_F(Extract, LaterMemberOfTheSameNameReplacesTheEarlierOne)
{
    Tar t;
    // Both directions of the change: the directory "x" with its content gives way to a file, and
    // the file "y" to a directory that then takes "y/in".
    t.dir("x/").file("x/in", "i").file("x", "file").file("y", "file").dir("y/", 0700).file("y/in", "i").end();
    ASSERT_EQ(extract(t), OK) << strerror(errno);
    EXPECT_EQ(readFile(tmp / "out/x"), "file");
    EXPECT_TRUE(S_ISDIR(lstatOf(tmp / "out/y").st_mode));
    EXPECT_EQ(readFile(tmp / "out/y/in"), "i");

    /* What the target held before is not the archive's to replace. */
    sh("rm -rf '" + tmp / "out" + "' && mkdir -p '" + tmp / "out/kept" + "'");
    // The directory was there before this extraction, so the file member is passed over and the
    // result is still OK.
    ASSERT_EQ(extract(Tar().file("kept", "file").end()), OK);
    EXPECT_TRUE(S_ISDIR(lstatOf(tmp / "out/kept").st_mode));
}

/* What the layer unpack asks for: missing parents made, directory attributes and whiteouts handed
 * over, and a stream that may stop right after its last member's data. */
TEST_F(Extract, LayerOptions)
{
    // Collects what the callbacks report, in the order of the calls.
    struct Seen {
        std::vector<std::string> dirs, whiteouts;
    } seen;
    QMC_TAR_OPTIONS o{};
    o.whiteout = QMC_TAR_WHITEOUT_REPORT;
    o.makeParents = 1;
    o.endAtEof = 1;
    o.cbCtx = &seen;
    // The mode is printed in decimal, so 0700 appears as 448 in the expected text below.
    o.dirCb = [](void *ctx, const char *rel, unsigned mode, int64_t mtime) {
        static_cast<Seen *>(ctx)->dirs.push_back(std::string(rel) + " " + std::to_string(mode) + " " +
                                                 std::to_string(mtime));
    };
    o.whiteoutCb = [](void *ctx, const char *rel) { static_cast<Seen *>(ctx)->whiteouts.push_back(rel); };
    Tar t;
    // The directory ".wh.w" is reported once as a whiteout and the file below it is dropped with
    // it. No parent is made for a whiteout either, so "e" does not appear in the tree although
    // makeParents is set.
    t.file("a/b/f", "f").dir("c/d/", 0700, kTime).file("a/.wh.gone", "").dir(".wh.w/").file(".wh.w/in", "x");
    t.file("e/.wh..wh..opq", "");
    // The archive was not closed with end(), so this succeeds only because endAtEof is set.
    ASSERT_EQ(extract(t, 200, &o), OK) << strerror(errno);
    auto tree = snapshot(tmp / "out");
    EXPECT_EQ(tree.size(), 5u); /* a, a/b, a/b/f, c, c/d: nothing for the whiteouts */
    EXPECT_EQ(tree["a/b"].mode, 0755u);
    EXPECT_EQ(readFile(tmp / "out/a/b/f"), "f");
    // Only the directory that has a member of its own is reported. The parents a, a/b and c were
    // made on the way and have no header attributes to hand over.
    EXPECT_EQ(seen.dirs, (std::vector<std::string>{"c/d 448 " + std::to_string(kTime)}));
    EXPECT_EQ(seen.whiteouts, (std::vector<std::string>{"a/.wh.gone", ".wh.w", "e/.wh..wh..opq"}));
    EXPECT_EQ(lstatOf(tmp / "out/c/d").st_mode & 0777, 0700u) << "directory modes are handed over, not set";

    // Each archive is unpacked with and without endAtEof. The first is cut at 512 + 4 = 516 bytes,
    // right after the data and before the padding. The last has 588 of its 2000 data bytes, and a
    // cut inside the data fails in both modes.
    struct End {
        const char *what;
        std::string bytes;
        STATUS withEndAtEof, without;
    } ends[] = {
        {"after the last data, unpadded", Tar().file("f", "data").bytes().substr(0, 516), OK, ERROR},
        {"after a header without data", Tar().file("g", "").bytes(), OK, ERROR},
        {"inside the data", Tar().file("h", std::string(2000, 'h')).bytes().substr(0, 1100), ERROR, ERROR},
    };
    for (const End &e : ends) {
        writeFile(tmp / "e.tar", e.bytes);
        QMC_TAR_OPTIONS lenient{};
        lenient.endAtEof = 1;
        EXPECT_EQ(qmcTarExtractWith((tmp / "e.tar").c_str(), (tmp / "out").c_str(), 0, &lenient), e.withEndAtEof)
            << e.what;
        EXPECT_EQ(qmcTarExtractWith((tmp / "e.tar").c_str(), (tmp / "out").c_str(), 0, nullptr), e.without) << e.what;
    }
    EXPECT_EQ(readFile(tmp / "out/f"), "data");
}

TEST_F(Extract, SmallArchiveWithLargeBlockingFactorIsOneRecord)
{
    Tar t;
    t.file("f", std::string(600, 'x')).end(1); /* 4 blocks: 2048 bytes */
    ASSERT_EQ(t.bytes().size(), 2048u);
    // A record of 200 blocks would be 102400 bytes, so the 2048 of the whole archive arrive as one
    // short record, which must be accepted.
    EXPECT_EQ(extract(t, 200), OK);
    EXPECT_EQ(readFile(tmp / "out/f"), std::string(600, 'x'));
}

TEST_F(Extract, InvalidArguments)
{
    EXPECT_EQ(qmcTarExtract(nullptr, "/tmp", 0, 0), ERROR);
    EXPECT_EQ(errnoGet(), EINVAL);
    EXPECT_EQ(qmcTarExtract("/x", nullptr, 0, 0), ERROR);
    EXPECT_EQ(errnoGet(), EINVAL);
    Tar().end().save(tmp / "e.tar");
    EXPECT_EQ(qmcTarExtract((tmp / "e.tar").c_str(), std::string(1100, 'l').c_str(), 0, 0), ERROR);
    EXPECT_EQ(qmcTarExtract((tmp / "e.tar").c_str(), (tmp / "outside/victim").c_str(), 0, 0), ERROR);
    EXPECT_EQ(errnoGet(), ENOTDIR);
    // A FIFO with no writer as the archive: a blocking open for reading would wait forever.
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(qmcTarExtract((tmp / "fifo").c_str(), (tmp / "out").c_str(), 0, 0), ERROR) << "must not hang";
    // Values just outside both ends of the range, and one that overflows a 32-bit int when
    // multiplied by the 512-byte block size. MT_MAX_BFACTOR itself is accepted below.
    for (int bf : {-1, MT_MAX_BFACTOR + 1, 0x7fffffff}) {
        EXPECT_EQ(qmcTarExtract((tmp / "e.tar").c_str(), (tmp / "out").c_str(), bf, 0), ERROR) << bf;
        EXPECT_EQ(errnoGet(), EINVAL) << bf;
    }
    EXPECT_EQ(qmcTarExtract((tmp / "e.tar").c_str(), (tmp / "out").c_str(), MT_MAX_BFACTOR, 0), OK);
}

/* A target path fills the 1024-byte path buffer from 1024 characters on; at 1023 it fits, and every
 * member, whose path could not follow it, is skipped. */
TEST_F(Extract, TargetOf1024CharactersIsTooLong)
{
    for (size_t len : {1023u, 1024u}) {
        std::string target = tmp / "deep" + std::to_string(len);
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        while (target.size() < len) {
            // The 1 is for the slash. If a full step would leave exactly one character, it is
            // shortened, because one character cannot hold a slash and a name. From 822 towards
            // 1024, n is 200 and leaves 1, so it becomes 199; the length is then 1022 and the last
            // step adds "/d".
            size_t n = std::min<size_t>(200, len - target.size() - 1);
            if (len - target.size() - 1 - n == 1)
                n--; /* leave room for at least "/x" */
            /* Appended, not "literal" + string: g++ 12 -O2 misreads that as an overlapping copy. */
            target += '/';
            target.append(n, 'd');
            ASSERT_EQ(mkdir(target.c_str(), 0755), 0) << strerror(errno);
        }
        ASSERT_EQ(target.size(), len);
        Tar().file("f", "x").end().save(tmp / "t.tar");
        errnoSet(0);
        STATUS r = qmcTarExtract((tmp / "t.tar").c_str(), target.c_str(), 0, 0);
        if (len == 1023) {
            EXPECT_EQ(r, OK);
            EXPECT_FALSE(exists(target + "/f"));
        } else {
            EXPECT_EQ(r, ERROR);
            EXPECT_EQ(errnoGet(), QMC_ENAMETOOLONG);
        }
    }
}

/* Members the classic extractor skips: a strict extraction fails with the reason instead (and keeps
 * skipping the member types it never extracts), and counts the path limit from the target alone. */
TEST_F(Extract, StrictExtractionFailsWhereTheClassicOneSkips)
{
    // The length is 4 * 200 + 4 slashes + 219 = 1023, so a leading slash makes 1024 and exceeds
    // the limit even when the target's path is not counted. The variant "fits" is two shorter:
    // 1022 with the slash is within the limit, but not once the target's path is added.
    std::string longName = std::string(200, 'n') + "/" + std::string(200, 'n') + "/" + std::string(200, 'n') +
                           "/" + std::string(200, 'n') + "/" +
                           std::string(219, 'n'); /* "/" + it: 1024 characters */
    std::string fits = longName.substr(0, longName.size() - 2);
    struct Case {
        const char *what;
        Tar archive;
        int strictErr;    /* 0: a strict extraction succeeds too */
        const char *made; /* what a strict extraction makes, when it succeeds */
        bool makeParents = false;
    } cases[] = {
        {"file in a missing directory", Tar().file("missing/f", "x"), ENOENT, nullptr},
        {"file below a file", Tar().file("p", "p").file("p/f", "x"), ENOTDIR, nullptr},
        {"path too long from the root", Tar().longName(longName).file(longName, "x"), QMC_ENAMETOOLONG,
         nullptr},
        {"link too long from the root", Tar().longName(longName).header(Header(longName, '2', 0)), 0,
         nullptr},
        {"path that fits from the root only", Tar().longName(fits).file(fits, "x"), 0, nullptr},
    };
    // Only the last case creates something, and it needs makeParents because its archive has no
    // members for the four directories. The pointer stays valid as long as "fits" is not changed,
    // so the order of the table matters here.
    cases[4].made = fits.c_str();
    cases[4].makeParents = true;
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.archive.end();
        sh("rm -rf '" + tmp / "out" + "' && mkdir '" + tmp / "out" + "'");
        EXPECT_EQ(extract(c.archive), OK) << "the classic extractor skips it";
        QMC_TAR_OPTIONS strict{};
        strict.strict = 1;
        strict.makeParents = c.makeParents;
        // The classic run may have left entries such as "p", so the strict run starts from an
        // empty target again.
        sh("rm -rf '" + tmp / "out" + "' && mkdir '" + tmp / "out" + "'");
        STATUS r = extract(c.archive, 200, &strict);
        EXPECT_EQ(r, c.strictErr == 0 ? OK : ERROR);
        if (r == ERROR) {
            EXPECT_EQ(errnoGet(), c.strictErr);
        }
        if (c.made != nullptr) {
            EXPECT_EQ(readFile(tmp / "out/" + c.made), "x");
        }
    }
}

/* A lower layer in the tree, then an upper layer with whiteouts. */
class Whiteouts : public Extract {
protected:
    // Unpacks the lower layer, then only builds the upper one; each test extracts that with its
    // own whiteout mode.
    void SetUp() override
    {
        // Creates tmp/out, which the extraction of the lower layer needs.
        Extract::SetUp();
        Tar lower;
        lower.dir("keep/").file("keep/a", "a").file("gone", "g").dir("gonedir/").file("gonedir/x", "x");
        lower.dir("opq/").file("opq/old", "o").dir("opq/olddir/").file("opq/olddir/y", "y").end();
        QMC_TAR_OPTIONS plain{};
        plain.whiteout = QMC_TAR_WHITEOUT_NONE;
        ASSERT_EQ(extract(lower, 200, &plain), OK);
        // Covers a whiteout for a file, for a directory with content and for a name that does not
        // exist. The opaque marker comes after "opq/new" and ".wh.fresh" after "fresh", so a
        // whiteout must hide the lower layer's entries and spare those of its own archive,
        // whatever the order.
        upper.file(".wh.gone", "").file(".wh.gonedir", "").dir("opq/").file("opq/new", "n");
        upper.file("opq/.wh..wh..opq", "").file("keep/.wh.absent", "").file("fresh", "f").file(".wh.fresh", "");
        upper.end();
    }
    Tar upper;
};

TEST_F(Whiteouts, AppliedInOneTree)
{
    QMC_TAR_OPTIONS o{};
    o.whiteout = QMC_TAR_WHITEOUT_APPLY;
    ASSERT_EQ(extract(upper, 200, &o), OK) << strerror(errno);
    auto tree = snapshot(tmp / "out");
    std::vector<std::string> names;
    for (const auto &[p, n] : tree)
        names.push_back(p);
    // The lower "opq/old" and "opq/olddir" are gone while "opq/new" stays, "fresh" survives its
    // own whiteout, and no ".wh." name is left.
    EXPECT_EQ(names, (std::vector<std::string>{"fresh", "keep", "keep/a", "opq", "opq/new"}));
}

TEST_F(Whiteouts, KeptAsPlainFilesWhenNotAskedFor)
{
    // With no options the marker files are stored under their own names and delete nothing, so
    // "gone" is still there beside ".wh.gone".
    ASSERT_EQ(extract(upper), OK);
    EXPECT_TRUE(exists(tmp / "out/.wh.gone"));
    EXPECT_TRUE(exists(tmp / "out/gone"));
    EXPECT_TRUE(exists(tmp / "out/opq/.wh..wh..opq"));
}

TEST_F(Whiteouts, TurnedIntoOverlayWhiteoutsForLayers)
{
    // The lower tree is removed, because here the upper layer gets a directory of its own and its
    // whiteouts must be made without the entries they hide.
    sh("rm -rf '" + tmp / "out" + "' && mkdir '" + tmp / "out" + "'");
    QMC_TAR_OPTIONS o{};
    o.whiteout = QMC_TAR_WHITEOUT_OVERLAY;
    STATUS r = extract(upper, 200, &o);
    // Device nodes and trusted.* attributes need privileges and file system support, so these two
    // errors skip the test. Other failures reach the assertion below.
    if (r != OK && (errno == EPERM || errno == ENOTSUP))
        GTEST_SKIP() << "no device nodes or trusted attributes here: " << strerror(errno);
    ASSERT_EQ(r, OK) << strerror(errno);
    // Overlayfs marks a deleted name with a character device 0/0 of that name, and a directory
    // that hides everything below it with trusted.overlay.opaque set to "y", hence the attribute
    // length of 1.
    struct stat st = lstatOf(tmp / "out/gone");
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(0, 0));
    char v[4] = {};
    EXPECT_EQ(getxattr((tmp / "out/opq").c_str(), "trusted.overlay.opaque", v, sizeof v), 1);
    EXPECT_EQ(v[0], 'y');
    EXPECT_FALSE(exists(tmp / "out/.wh.gone"));
    EXPECT_TRUE(S_ISREG(lstatOf(tmp / "out/fresh").st_mode)) << "this layer's own file is not hidden";
}

} // namespace
