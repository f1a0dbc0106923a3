/* Tests of the OCI image layout reader: what a valid layout yields, every refusal with its error
 * number (damaged, missing and hostile content), chain ids and manifest selection. */
#include <cctype>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "layout_fixture.h"
#include "qmcImageLib.h"

using namespace qmctest;

namespace {

// Ties an OCI_IMAGE to qmcImageInfoDelete, the counterpart of qmcImageInfoCreate, so the image is
// released on every way out of a test, including the early return of a failed ASSERT.
struct ImageDeleter {
    void operator()(OCI_IMAGE *i) const { qmcImageInfoDelete(i); }
};
using ImagePtr = std::unique_ptr<OCI_IMAGE, ImageDeleter>;

ImagePtr openImage(const std::string &dir)
{
    ImagePtr image(qmcImageInfoCreate());
    // The pointer assigned here is that of the caller's own string, so that string must stay alive
    // and unchanged for as long as the image is parsed or searched.
    image->ociPath = dir.c_str();
    return image;
}

/* Parses the layout; returns OK or the error number of the failure. */
int parseError(const std::string &dir)
{
    // A new image for each call keeps calls independent: a test can parse, damage the layout on
    // disk and parse again without reusing the first result.
    ImagePtr image = openImage(dir);
    // Cleared first, so that a number left by an earlier failure cannot be taken for the result of
    // this parse.
    errnoSet(0);
    if (qmcImageParse(image.get()) == OK)
        return OK;
    return errnoGet();
}

// Edits the first occurrence only, which is enough because the patterns used here are meant for
// the first descriptor in the file. A missing pattern marks the test as failed, but ASSERT returns
// from this helper alone and the calling test goes on.
void replaceInFile(const std::string &path, const std::string &from, const std::string &to)
{
    std::string s = readFile(path);
    size_t at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << path;
    s.replace(at, from.size(), to);
    writeFile(path, s);
}

// Gives the text after the first colon: "sha256:ab" yields "ab". Without a colon, npos + 1 wraps
// to 0 and the whole text comes back.
std::string hexPart(const std::string &digest)
{
    return digest.substr(digest.find(':') + 1);
}

TEST(ImageLayout, ValidLayoutRecordsEveryManifestWithItsFiles)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    ImageBlobs one = b.addImage({.layers = {simpleLayer()}, .tag = "one"});
    ImageBlobs two = b.addImage({.layers = {simpleLayer("a"), simpleLayer("b")}, .tag = "two"});

    ImagePtr image = openImage(b.dir());
    ASSERT_EQ(qmcImageParse(image.get()), OK);
    ASSERT_EQ(image->manifestsCount, 2);
    // Parsing selects nothing: the index stays -1 until qmcImageFindManifest finds a match and
    // records its position.
    EXPECT_EQ(image->manifestsIndex, -1);
    // The second entry is examined because it has two layers, so a mix-up between entries or
    // between layers would show in the paths.
    const QMC_IMAGE_MANIFEST &m = image->manifests[1];
    EXPECT_EQ(std::string(m.manifestFileName), two.manifest.path);
    EXPECT_EQ(std::string(m.manifestConfig.configFileName), two.config.path);
    ASSERT_EQ(m.manifestLayersCount, 2);
    EXPECT_EQ(std::string(m.manifestLayers[1].layerFileName), two.layers[1].path);
    const QMC_IMAGE_CFG_ROOTFS &rootfs = m.manifestConfig.imageConfig.imageCfgRootfs;
    ASSERT_EQ(rootfs.diffIdCount, 2u);
    // The recorded diff id is the bare hex text; the "sha256:" in front of it in the configuration
    // is not kept.
    EXPECT_EQ(std::string(rootfs.diffId[0]), two.diffIds[0]);
    EXPECT_EQ(std::string(image->manifests[0].manifestConfig.imageConfig.imageCfgRootfs.diffId[0]), one.diffIds[0]);
}

TEST(ImageLayout, ChainIdChainsRawDigestBytesWithNextHexText)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    ImageBlobs img = b.addImage({.layers = {simpleLayer("a"), simpleLayer("b")}});
    ImagePtr image = openImage(b.dir());
    ASSERT_EQ(qmcImageParse(image.get()), OK);

    // The first link is the SHA-256 of the first diff id's 64 hex characters as text, without the
    // algorithm prefix.
    qmc::Digest c0(qmc::DigestAlg::Sha256);
    uint8_t first[32], chain[32];
    c0.update(img.diffIds[0].data(), img.diffIds[0].size());
    c0.finish(first);
    qmc::Digest c1(qmc::DigestAlg::Sha256);
    // The second link hashes 96 bytes: the 32 raw bytes of the link before, then the 64 hex
    // characters of the next diff id. Feeding the first link as hex text, or the second id as raw
    // bytes, would give another chain id.
    c1.update(first, 32);
    c1.update(img.diffIds[1].data(), img.diffIds[1].size());
    c1.finish(chain);
    EXPECT_EQ(hexOf(image->manifests[0].manifestConfig.imageConfig.imageCfgRootfs.chainId, 32), hexOf(chain, 32));
}

TEST(ImageLayout, Sha512LayoutIsVerified)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    ImageBlobs img = b.addImage({.layers = {simpleLayer()}, .alg = qmc::DigestAlg::Sha512});
    // The intact layout must pass first; otherwise the refusal below could mean only that SHA-512
    // is not supported.
    EXPECT_EQ(parseError(b.dir()), OK);
    // The blob keeps its name but now holds another well-formed layer, so the fault lies in the
    // mismatch with its descriptor and not in the layer's own format.
    writeFile(img.layers[0].path, simpleLayer("x"));
    EXPECT_EQ(parseError(b.dir()), QMC_ERR_MANIFEST_INVALID);
}

// One way to break a layout that has just parsed, with the error number the next parse must give.
// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct LayoutFault {
    const char *name;
    std::function<void(LayoutBuilder &, const ImageBlobs &)> damage;
    int error;
};

// Inverts the lowest bit of one byte, for example '{' (0x7b) to 'z' (0x7a). The file's length
// stays the same, so a size check cannot notice it. The offset must lie inside the file.
void flipByte(const std::string &path, size_t at)
{
    std::string s = readFile(path);
    s[at] ^= 0x01;
    writeFile(path, s);
}

// The error number tells which document made the broken promise, not which file is damaged. A
// missing or altered manifest blob is an index error, because the index describes it; a missing or
// altered configuration or layer is a manifest error for the same reason. New cases must follow
// that rule.
const LayoutFault kLayoutFaults[] = {
    {"NoOciLayout", [](LayoutBuilder &b, const ImageBlobs &) { unlink((b.dir() + "/oci-layout").c_str()); },
     QMC_ERR_OCI_LAYOUT_NOT_FOUND},
    {"LayoutVersion101",
     [](LayoutBuilder &b, const ImageBlobs &) { writeFile(b.dir() + "/oci-layout", "{\"imageLayoutVersion\":\"1.0.1\"}"); },
     QMC_ERR_OCI_LAYOUT_INVALID},
    {"LayoutVersionNumber",
     [](LayoutBuilder &b, const ImageBlobs &) { writeFile(b.dir() + "/oci-layout", "{\"imageLayoutVersion\":1.0}"); },
     QMC_ERR_OCI_LAYOUT_INVALID},
    {"LayoutIsFifo",
     [](LayoutBuilder &b, const ImageBlobs &) {
         // The regular file has to go first, since mkfifo fails on an existing name. With no
         // writer, a plain blocking open of the pipe would hang the test instead of failing it.
         unlink((b.dir() + "/oci-layout").c_str());
         mkfifo((b.dir() + "/oci-layout").c_str(), 0644);
     },
     QMC_ERR_OCI_LAYOUT_INVALID},
    {"NoIndex", [](LayoutBuilder &b, const ImageBlobs &) { unlink((b.dir() + "/index.json").c_str()); },
     QMC_ERR_INDEX_NOT_FOUND},
    {"IndexNotJson", [](LayoutBuilder &b, const ImageBlobs &) { writeFile(b.dir() + "/index.json", "{\"schema"); },
     QMC_ERR_INDEX_INVALID},
    {"IndexLargerThanJsonCap",
     [](LayoutBuilder &b, const ImageBlobs &) {
         // Trailing spaces are legal after a JSON value, so the text is still a correct index. Its
         // length is now the cap plus the original length, which leaves the size as the only
         // ground for refusal.
         std::string index = readFile(b.dir() + "/index.json");
         writeFile(b.dir() + "/index.json", index + std::string(QL_JSON_FILE_MAX, ' '));
     },
     QMC_ERR_INDEX_INVALID},
    {"EmptyManifests",
     [](LayoutBuilder &b, const ImageBlobs &) { writeFile(b.dir() + "/index.json", "{\"schemaVersion\":2,\"manifests\":[]}"); },
     QMC_ERR_INDEX_INVALID},
    {"SchemaVersion3",
     [](LayoutBuilder &b, const ImageBlobs &) { replaceInFile(b.dir() + "/index.json", "\"schemaVersion\":2", "\"schemaVersion\":3"); },
     QMC_ERR_INDEX_INVALID},
    {"ManifestWrongSize",
     [](LayoutBuilder &b, const ImageBlobs &i) {
         // The blob is untouched and its digest still matches; only the declared size is one byte
         // too large. Size and digest must therefore both be compared.
         replaceInFile(b.dir() + "/index.json", "\"size\":" + std::to_string(i.manifest.size),
                       "\"size\":" + std::to_string(i.manifest.size + 1));
     },
     QMC_ERR_INDEX_INVALID},
    {"ManifestSizeFraction",
     [](LayoutBuilder &b, const ImageBlobs &i) {
         // A size of 400 would become 400.5. Cutting the fraction off would give back the true
         // size and let the entry pass, so the fraction itself must be refused.
         replaceInFile(b.dir() + "/index.json", "\"size\":" + std::to_string(i.manifest.size),
                       "\"size\":" + std::to_string(i.manifest.size) + ".5");
     },
     QMC_ERR_INDEX_INVALID},
    {"ManifestSizeNegativeHuge",
     [](LayoutBuilder &b, const ImageBlobs &i) {
         // This value lies outside the range of every integer type, and converting such a double
         // to an integer is undefined behaviour. The range has to be checked before the
         // conversion.
         replaceInFile(b.dir() + "/index.json", "\"size\":" + std::to_string(i.manifest.size), "\"size\":-1e300");
     },
     QMC_ERR_INDEX_INVALID},
    {"ManifestSizeText",
     [](LayoutBuilder &b, const ImageBlobs &i) {
         // The digits are right but stand in quotes: a size must be a JSON number, not text that
         // could be read as one.
         replaceInFile(b.dir() + "/index.json", "\"size\":" + std::to_string(i.manifest.size),
                       "\"size\":\"" + std::to_string(i.manifest.size) + "\"");
     },
     QMC_ERR_INDEX_INVALID},
    {"ManifestMissing", [](LayoutBuilder &, const ImageBlobs &i) { unlink(i.manifest.path.c_str()); },
     QMC_ERR_INDEX_INVALID},
    {"ManifestByteFlipped", [](LayoutBuilder &, const ImageBlobs &i) { flipByte(i.manifest.path, 3); },
     QMC_ERR_INDEX_INVALID},
    {"DockerManifestInIndex",
     [](LayoutBuilder &b, const ImageBlobs &) {
         // Only the media type in the index changes. The blob still matches its size and digest,
         // so the type alone decides.
         replaceInFile(b.dir() + "/index.json", "application/vnd.oci.image.manifest.v1+json",
                       "application/vnd.docker.distribution.manifest.v2+json");
     },
     QMC_ERR_INDEX_INVALID},
    {"ConfigMissing", [](LayoutBuilder &, const ImageBlobs &i) { unlink(i.config.path.c_str()); },
     QMC_ERR_MANIFEST_INVALID},
    {"ConfigByteFlipped", [](LayoutBuilder &, const ImageBlobs &i) { flipByte(i.config.path, 5); },
     QMC_ERR_MANIFEST_INVALID},
    {"LayerByteFlipped", [](LayoutBuilder &, const ImageBlobs &i) { flipByte(i.layers[0].path, 600); },
     QMC_ERR_MANIFEST_INVALID},
    {"LayerMissing", [](LayoutBuilder &, const ImageBlobs &i) { unlink(i.layers[0].path.c_str()); },
     QMC_ERR_MANIFEST_INVALID},
    {"LayerTruncated",
     [](LayoutBuilder &, const ImageBlobs &i) { truncate(i.layers[0].path.c_str(), 512); },
     QMC_ERR_MANIFEST_INVALID},
    {"LayerIsSymlinkToSameBytes",
     [](LayoutBuilder &b, const ImageBlobs &i) {
         // The bytes reached through the link still match the digest, so a reader that followed
         // links would accept the layer. Blobs are held to a stricter rule than "oci-layout" and
         // "index.json", which may be links.
         std::string copy = b.dir() + "/copy";
         rename(i.layers[0].path.c_str(), copy.c_str());
         symlink(copy.c_str(), i.layers[0].path.c_str());
     },
     QMC_ERR_MANIFEST_INVALID},
    {"LayerIsDirectory",
     [](LayoutBuilder &, const ImageBlobs &i) {
         // mkdir fails on an existing name, so the blob must be removed before a directory can
         // take its place.
         unlink(i.layers[0].path.c_str());
         mkdir(i.layers[0].path.c_str(), 0755);
     },
     QMC_ERR_MANIFEST_INVALID},
};

class LayoutFaults : public testing::TestWithParam<LayoutFault> {};

TEST_P(LayoutFaults, ParseFailsWithItsError)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    ImageBlobs img = b.addImage({.layers = {simpleLayer()}, .tag = "t"});
    // Proves the layout is valid before the damage, so the error afterwards can only come from the
    // damage.
    ASSERT_EQ(parseError(b.dir()), OK);
    GetParam().damage(b, img);
    // The message parses once more to print the number in hex; gtest evaluates it only when the
    // comparison has failed.
    EXPECT_EQ(parseError(b.dir()), GetParam().error) << std::hex << parseError(b.dir());
}

// Names each case after its table entry, so that a failure report shows the kind of damage instead
// of a position in the table.
INSTANTIATE_TEST_SUITE_P(Cases, LayoutFaults, testing::ValuesIn(kLayoutFaults),
                         [](const auto &info) { return std::string(info.param.name); });

/* "oci-layout" and "index.json" are read wherever a link leads, as long as it is a regular file; a
 * dangling link is a missing file. */
TEST(ImageLayout, FixedNameFilesAreReadThroughLinks)
{
    struct Case {
        const char *file;
        bool dangling;
        int error;
    } cases[] = {
        {"oci-layout", false, OK},
        {"index.json", false, OK},
        {"oci-layout", true, QMC_ERR_OCI_LAYOUT_NOT_FOUND},
        {"index.json", true, QMC_ERR_INDEX_NOT_FOUND},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        LayoutBuilder b(tmp / "img");
        b.addImage({.layers = {simpleLayer()}});
        std::string path = b.dir() + "/" + c.file;
        // The file moves out of the image directory, so the cases that expect OK also show that a
        // link may lead outside the layout.
        ASSERT_EQ(rename(path.c_str(), (tmp / "moved").c_str()), 0);
        // The target is an absolute path, so it does not depend on where the link stands.
        // "nothing" is not created, which makes the link dangle.
        ASSERT_EQ(symlink((tmp / (c.dangling ? "nothing" : "moved")).c_str(), path.c_str()), 0);
        EXPECT_EQ(parseError(b.dir()), c.error) << c.file << (c.dangling ? " dangling" : "");
    }
}

TEST(ImageLayout, SchemaVersionFractionIsDropped)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    b.addImage({.layers = {simpleLayer()}});
    // 2.5 is read as 2 and accepted, while 3 is refused in the table above. Descriptor sizes are
    // treated differently: there a fraction is an error.
    replaceInFile(b.dir() + "/index.json", "\"schemaVersion\":2", "\"schemaVersion\":2.5");
    EXPECT_EQ(parseError(b.dir()), OK);
}

/* Digests are checked for form before they name a path: traversal, other algorithms and wrong
 * lengths never reach the file system. */
TEST(ImageLayout, HostileOrMalformedDigestsAreRefused)
{
    const std::string valid(64, 'a');
    const char *cases[] = {
        "sha256:../../../../etc/passwd",
        "sha256:../oci-layout",
        "md5:d41d8cd98f00b204e9800998ecf8427e",
        "sha256:",
        "sha256/x:aa",
    };
    for (const char *digest : cases) {
        TempDir tmp;
        LayoutBuilder b(tmp / "img");
        ImageBlobs img = b.addImage({.layers = {simpleLayer()}});
        replaceInFile(b.dir() + "/index.json", img.manifest.digest, digest);
        int err = parseError(b.dir());
        // Either number counts as a refusal: EINVAL is what composeFileName reports for a digest
        // it cannot split, the other is the general index error. The test does not fix which check
        // comes first.
        EXPECT_TRUE(err == QMC_ERR_INDEX_INVALID || err == EINVAL) << digest << " gave " << std::hex << err;
    }
}

/* Hex digits of either case verify, wherever a digest names a blob; any other letter is refused. The
 * blob is present under the edited name too, so only the digest's form decides. */
TEST(ImageLayout, DigestHexVerifiesInEitherCaseButMustBeHex)
{
    enum Which { Layer, Config, Manifest };
    auto upper = [](char c, size_t) { return static_cast<char>(toupper(c)); };
    // Raises the odd positions only: "abcd" becomes "aBcD". Decimal digits pass through toupper
    // unchanged.
    auto mixed = [](char c, size_t i) { return i % 2 ? static_cast<char>(toupper(c)) : c; };
    // Position 63 is the last of the 64 digits of a SHA-256, so a check that stops early would
    // miss this letter.
    auto g = [](char c, size_t i) { return i == 63 ? 'g' : c; };
    struct Case {
        const char *what;
        Which which;
        std::function<char(char, size_t)> edit;
        int want;
    } cases[] = {
        {"upper-case layer digest", Layer, upper, OK},
        {"mixed-case layer digest", Layer, mixed, OK},
        {"upper-case configuration digest", Config, upper, OK},
        {"upper-case manifest digest", Manifest, upper, OK},
        {"layer digest ending in 'g'", Layer, g, QMC_ERR_MANIFEST_INVALID},
        {"manifest digest ending in 'g'", Manifest, g, QMC_ERR_INDEX_INVALID},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        LayoutBuilder b(tmp / "img");
        ImageBlobs img = b.addImage({.layers = {simpleLayer()}});
        const Blob &blob = c.which == Layer ? img.layers[0] : c.which == Config ? img.config : img.manifest;
        std::string hex = hexPart(blob.digest);
        for (size_t i = 0; i < hex.size(); i++)
            hex[i] = c.edit(hex[i], i);
        // A hard link is a second name for the same regular file, so the ban on symbolic links for
        // blobs does not interfere. link fails if the name exists, which also catches an edit that
        // changed nothing.
        ASSERT_EQ(link(blob.path.c_str(), (b.dir() + "/blobs/sha256/" + hex).c_str()), 0) << c.what;
        // A manifest digest stands in the index, which no digest covers, so editing that text is
        // enough.
        if (c.which == Manifest) {
            replaceInFile(b.dir() + "/index.json", blob.digest, "sha256:" + hex);
        } else {
            // Layer and configuration digests stand inside the manifest. Editing it changes the
            // manifest's own digest, so entry 0 must then be pointed at the new bytes; otherwise
            // the parse would stop with an index error before it reached the digest under test.
            replaceInFile(img.manifest.path, blob.digest, "sha256:" + hex);
            b.repointManifest(0, img, readFile(img.manifest.path));
        }
        EXPECT_EQ(parseError(b.dir()), c.want) << c.what;
    }
}

TEST(ImageLayout, DigestNamingAFifoFailsWithoutBlocking)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    ImageBlobs img = b.addImage({.layers = {simpleLayer()}});
    unlink(img.layers[0].path.c_str());
    // Asserted, because if no pipe were made the layer would simply be missing, and that gives the
    // same error without testing the open.
    ASSERT_EQ(mkfifo(img.layers[0].path.c_str(), 0644), 0);
    EXPECT_EQ(parseError(b.dir()), QMC_ERR_MANIFEST_INVALID);
}

TEST(ImageLayout, DiffIdForms)
{
    // The rule has two parts: a known algorithm before the first colon, and exactly as many
    // characters after it as that algorithm needs, 64 for sha256 and 128 for sha512. The case with
    // a second colon passes because 32 + 1 + 31 is 64. sha384 fails although 96 characters would
    // be its proper length.
    struct Case {
        std::string diffId;
        bool ok;
    } cases[] = {
        {"sha512:" + std::string(128, 'a'), true},
        {"sha512:" + std::string(64, 'a'), false},
        {"sha256:" + std::string(65, 'a'), false},
        {"sha256:" + std::string(63, 'a'), false},
        /* Only the form is read here: the characters are compared when the layer is extracted. */
        {"sha256:" + std::string(64, 'A'), true},
        {"sha256:" + std::string(64, 'z'), true},
        {"sha256:" + std::string(32, 'a') + ":" + std::string(31, 'a'), true},
        {"sha256" + std::string(64, 'a'), false},
        {":sha256" + std::string(64, 'a'), false},
        {"sha25:" + std::string(64, 'a'), false},
        {"sha384:" + std::string(96, 'a'), false},
        {"", false},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        LayoutBuilder b(tmp / "img");
        ImageSpec spec{.layers = {simpleLayer()}};
        ImageBlobs img = b.addImage(spec);
        /* Rebuild the configuration and manifest around the chosen diff id. */
        replaceInFile(img.config.path, "sha256:" + img.diffIds[0], c.diffId);
        // The edited configuration has a new digest, so the manifest and the index must be rebuilt
        // around it. Without this the parse would end in a manifest error and would not get as far
        // as judging the diff id.
        b.repointImage(img, 0, readFile(img.config.path));
        EXPECT_EQ(parseError(b.dir()), c.ok ? OK : QMC_ERR_IMAGE_CONFIG_INVALID) << c.diffId;
    }
}

TEST(ImageLayout, DockerSchema2ConfigIsRefused)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    // The blobs are stored and described as usual; only the two media types are Docker's, so the
    // refusal comes from the types and not from the content.
    b.addImage({.layers = {simpleLayer()},
                .layerMediaType = "application/vnd.docker.image.rootfs.diff.tar.gzip",
                .configMediaType = "application/vnd.docker.container.image.v1+json"});
    EXPECT_EQ(parseError(b.dir()), QMC_ERR_MANIFEST_INVALID);
}

/* A layer list longer than the diff ids does not make the layout invalid: it is the unpack of that
 * image that refuses it. */
TEST(ImageLayout, LayerCountOtherThanDiffIdCountStillParses)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    ImageBlobs img = b.addImage({.layers = {simpleLayer()}});
    std::string layer = readFile(img.manifest.path);
    // The variable layer holds the whole manifest. The first "[{" opens its layer list, and the
    // cut runs from that brace to the next '}', so it relies on a descriptor without nested
    // objects.
    std::string entry = layer.substr(layer.find("[{") + 1);
    entry = entry.substr(0, entry.find('}') + 1);
    // The list [{A}] becomes [{A},{A}]: two layers with one digest against a single diff id. The
    // blob exists and verifies, so only the counts disagree.
    replaceInFile(img.manifest.path, entry, entry + "," + entry);
    b.repointManifest(0, img, readFile(img.manifest.path));
    ImagePtr image = openImage(b.dir());
    ASSERT_EQ(qmcImageParse(image.get()), OK);
    EXPECT_EQ(image->manifests[0].manifestLayersCount, 2);
    EXPECT_EQ(image->manifests[0].manifestConfig.imageConfig.imageCfgRootfs.diffIdCount, 1u);
}

/* Bytes this process has read through read(2) so far. */
long long bytesRead()
{
    // The kernel keeps this count for the whole process, so reads made by hashing threads are
    // included, as are bytes served from the page cache.
    std::string io = readFile("/proc/self/io");
    size_t at = io.find("rchar: ");
    // "rchar: " is seven characters long, so the number starts at at + 7, and stoll stops at the
    // end of the line. -1 means the field is absent, which the caller turns into a failure.
    return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

/* Many index entries naming one large layer: the layer is hashed once per parse, not per entry. */
TEST(ImageLayout, LayerNamedByManyEntriesIsHashedOnce)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    // 8u << 20 is 8388608 bytes, large enough for one pass over the layer to outweigh the other
    // reads of a parse.
    const size_t layerSize = 8u << 20;
    ImageBlobs img = b.addImage({.layers = {makeTar({{"big", std::string(layerSize, 'b')}})}});
    std::string entry = b.entries()[0];
    // Forty copies join the original, which makes 41 entries for the same manifest. They reach
    // index.json with the writeIndex call below.
    for (int i = 0; i < 40; i++)
        b.entries().push_back(entry);
    b.writeIndex();
    long long before = bytesRead();
    ASSERT_GE(before, 0);
    ImagePtr image = openImage(b.dir());
    ASSERT_EQ(qmcImageParse(image.get()), OK);
    EXPECT_EQ(image->manifestsCount, 41);
    // One pass reads a little over 8 MiB, well under the limit of 16 MiB, while a pass for each
    // entry would read about 328 MiB. The limit leaves room for the JSON files and the tar framing
    // but not for a second pass over the layer.
    EXPECT_LT(bytesRead() - before, static_cast<long long>(2 * layerSize));

    /* Damage is still found, whichever entry names the layer first. */
    flipByte(img.layers[0].path, 600);
    EXPECT_EQ(parseError(b.dir()), QMC_ERR_MANIFEST_INVALID);
}

TEST(ImageLayout, BrokenSecondEntryFailsTheWholeLayout)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    b.addImage({.layers = {simpleLayer()}, .tag = "latest"});
    ImageBlobs second = b.addImage({.layers = {simpleLayer("other")}, .tag = "other"});
    // The first entry, tagged "latest", stays intact. The parse still fails, because it verifies
    // the blobs of the entries before one is selected.
    flipByte(second.layers[0].path, 10);
    EXPECT_EQ(parseError(b.dir()), QMC_ERR_MANIFEST_INVALID);
}

/* The layers of one manifest are checked on the parsing thread when they are small together and on
 * several threads when large; either way every layer is checked, wherever the damaged one stands. */
TEST(ImageLayout, DamagedLayerOfManyIsFoundOnOneThreadOrSeveral)
{
    for (size_t size : {size_t{100}, qmc::kThreadedDigestMin}) {
        // The first and the last of the three layers are damaged in turn, so a check that looks at
        // only one end of the list, or loses the result of one thread, is caught.
        for (size_t damaged : {0u, 2u}) {
            TempDir tmp;
            LayoutBuilder b(tmp / "img");
            std::vector<std::string> layers;
            // Each layer has its own name and content, hence its own digest and blob. Equal layers
            // would share one file, and the damage would not belong to a single position.
            for (char c : {'a', 'b', 'c'})
                layers.push_back(makeTar({{std::string(1, c), std::string(size, c)}}));
            ImageBlobs img = b.addImage({.layers = layers});
            ASSERT_EQ(parseError(b.dir()), OK) << size;
            flipByte(img.layers[damaged].path, 600);
            EXPECT_EQ(parseError(b.dir()), QMC_ERR_MANIFEST_INVALID) << size << " bytes, layer " << damaged;
        }
    }
}

/* --- selection ------------------------------------------------------------------------------------ */

struct Selection {
    const char *name;
    const char *tag, *os, *arch;
    // Position in the index of the entry that must be chosen, or -1 when no entry may match.
    int expected;
};

/* Entries: 0 untagged quilmar/amd64, 1 tag "v1" quilmar/arm64 with platform, 2 tag "v1" quilmar/amd64,
 * 3 tag "latest" linux/amd64, 4 tag "v2" whose index platform says arm64 while its config says amd64. */
const Selection kSelections[] = {
    {"LatestTakesFirstUntagged", "latest", "quilmar", "amd64", 0},
    {"TagAndArchitecture", "v1", "quilmar", "arm64", 1},
    {"TagSkipsOtherArchitecture", "v1", "quilmar", "amd64", 2},
    {"OsLinux", "latest", "linux", "amd64", 3},
    {"UnknownTag", "v9", "quilmar", "amd64", -1},
    {"PlatformMismatch", "v2", "quilmar", "amd64", -1},
    {"PlatformAndConfigMustAgree", "v2", "quilmar", "arm64", -1},
};

class ManifestSelection : public testing::TestWithParam<Selection> {};

TEST_P(ManifestSelection, FirstMatchingEntryWins)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    // The order of these calls fixes the positions that the table expects, so a new image belongs
    // at the end.
    b.addImage({.layers = {simpleLayer("0")}});
    b.addImage({.layers = {simpleLayer("1")}, .arch = "arm64", .tag = "v1", .platformOs = "quilmar", .platformArch = "arm64"});
    b.addImage({.layers = {simpleLayer("2")}, .tag = "v1"});
    b.addImage({.layers = {simpleLayer("3")}, .os = "linux", .tag = "latest"});
    // Neither query for "v2" can succeed: amd64 disagrees with the platform in the index, and
    // arm64 disagrees with the configuration.
    b.addImage({.layers = {simpleLayer("4")}, .tag = "v2", .platformOs = "quilmar", .platformArch = "arm64"});
    ImagePtr image = openImage(b.dir());
    ASSERT_EQ(qmcImageParse(image.get()), OK);
    const Selection &s = GetParam();
    errnoSet(0);
    int got = qmcImageFindManifest(image.get(), s.os, s.arch, s.tag);
    EXPECT_EQ(got, s.expected);
    // A failed search reports the index error although the layout itself parsed without fault, so
    // callers cannot tell the two apart by number alone.
    if (s.expected < 0)
        EXPECT_EQ(errnoGet(), QMC_ERR_INDEX_INVALID);
    else
        EXPECT_EQ(image->manifestsIndex, s.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ManifestSelection, testing::ValuesIn(kSelections),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ImageLayout, LinuxImageIsNeverSelectedWithDefaultOs)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    // Without a tag this entry would answer to "latest", as entry 0 does in the table above, and
    // its architecture fits too. Only the operating system rules it out.
    b.addImage({.layers = {simpleLayer()}, .os = "linux"});
    ImagePtr image = openImage(b.dir());
    ASSERT_EQ(qmcImageParse(image.get()), OK);
    EXPECT_EQ(qmcImageFindManifest(image.get(), "quilmar", "amd64", "latest"), -1);
}

TEST(ImageLayout, ComposeFileNameRefusals)
{
    char buf[1024];
    cJSON *noColon = cJSON_CreateString("sha256abc");
    cJSON *leading = cJSON_CreateString(":abc");
    cJSON *number = cJSON_CreateNumber(1);
    // 7 + 1100 characters exceed the 1024 bytes of buf before the directory part is even added.
    // cJSON copies the text, so the temporary string may end with this statement.
    cJSON *longDigest = cJSON_CreateString(("sha256:" + std::string(1100, 'a')).c_str());
    errnoSet(0);
    EXPECT_EQ(composeFileName(buf, sizeof buf, "/x", LAYERJSON, noColon), ERROR);
    EXPECT_EQ(errnoGet(), EINVAL);
    EXPECT_EQ(composeFileName(buf, sizeof buf, "/x", LAYERJSON, leading), ERROR);
    EXPECT_EQ(errnoGet(), EINVAL);
    // An item that is not a string is reported with the number of an overlong name, not with
    // EINVAL.
    EXPECT_EQ(composeFileName(buf, sizeof buf, "/x", LAYERJSON, number), ERROR);
    EXPECT_EQ(errnoGet(), QMC_ENAMETOOLONG);
    EXPECT_EQ(composeFileName(buf, sizeof buf, "/x", LAYERJSON, longDigest), ERROR);
    EXPECT_EQ(errnoGet(), QMC_ENAMETOOLONG);
    cJSON *good = cJSON_CreateString("sha256:ab");
    // The colon becomes a path separator. Two hex digits are enough here: this function does not
    // check the digest's length.
    EXPECT_EQ(composeFileName(buf, sizeof buf, "/x", CONFIGJSON, good), OK);
    cJSON_Delete(good);
    EXPECT_STREQ(buf, "/x/blobs/sha256/ab");
    cJSON_Delete(noColon);
    cJSON_Delete(leading);
    cJSON_Delete(number);
    cJSON_Delete(longDigest);
}

} // namespace
