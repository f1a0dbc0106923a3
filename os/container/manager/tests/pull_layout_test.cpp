/* Digest checks, the OCI image layout writer and the image store path of the pull, without a registry. */
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "pull_support.h"

namespace {

namespace fs = std::filesystem;
using pulltest::readFile;
using pulltest::writeFile;

/* SHA-256 of "abc". */
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

/* Runs a test body inside a fresh directory and comes back. */
class InDir : public ::testing::Test {
protected:
    // The working directory belongs to the whole process, so it is saved before the change. The
    // relative file names in the test bodies depend on this chdir.
    void SetUp() override
    {
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    // gtest calls this before it deletes the fixture, so the process has left the directory by the
    // time dir_ is destroyed.
    void TearDown() override { ASSERT_EQ(chdir(cwd_), 0); }
    pulltest::TempDir dir_;
    char cwd_[4096];
};

using DigestVerify = InDir;

TEST_F(DigestVerify, AcceptsOnlyExactlySixtyFourLowerCaseHexCharacters)
{
    writeFile("blob", "abc");
    std::string upper = kAbc;
    // Changes just the letters a to f, so the result is the same hash value in another spelling.
    // It must still be refused, because the comparison is by characters.
    for (char &c : upper)
        c = static_cast<char>(toupper(c));
    const std::string mismatch = "integrity check failed for file blob, expected hash: ";
    const std::string computed = ", calculated hash: " + kAbc + "\n";
    // The expected hash in a message is the text after the colon, unchanged, while the calculated
    // one is in lower case. With 16 bytes for the algorithm, 15 characters and the terminator fit,
    // so the long name is printed as "averyveryverylo".
    struct Case {
        std::string digest;
        STATUS expected;
        std::string output; /* printed with verbose output on */
    } cases[] = {
        {"sha256:" + kAbc, OK, "integrity check passed for file blob\n"},
        {"sha256:" + upper, ERROR, mismatch + upper + computed},
        /* right first 64 characters and one more */
        {"sha256:" + kAbc + "0", ERROR, mismatch + kAbc + "0" + computed},
        {"sha256:" + kAbc + "\n", ERROR, mismatch + kAbc + "\n" + computed},
        {"sha256:" + kAbc.substr(0, 63), ERROR, mismatch + kAbc.substr(0, 63) + computed},
        {"sha256:" + std::string(64, '0'), ERROR, mismatch + std::string(64, '0') + computed},
        {"sha512:" + kAbc, ERROR, "Not support sha512 digest verification\n"},
        {"sha256" + kAbc, ERROR, "digest format error\n"},
        /* the algorithm is held in 16 bytes */
        {"averyveryverylongalgorithm:" + kAbc, ERROR, "Not support averyveryverylo digest verification\n"},
    };
    // The flag is global to the process. The loop checks with EXPECT, which goes on after a
    // failure, so the line that restores the flag is still reached.
    BOOL saved = _qmcMgrVerboseFlag;
    _qmcMgrVerboseFlag = 1;
    for (const Case &c : cases) {
        // A new capture for each case, so that a message from one digest cannot be counted as
        // output of the next.
        pulltest::CaptureOutput cap;
        EXPECT_EQ(qmcMgrFileDigestVerify("blob", c.digest.c_str()), c.expected) << c.digest;
        EXPECT_EQ(cap.text(), c.output) << c.digest;
    }
    _qmcMgrVerboseFlag = saved;
    // The digest is well formed here and is the one accepted above, so the error can come only
    // from the file that does not exist.
    EXPECT_EQ(qmcMgrFileDigestVerify("missing", ("sha256:" + kAbc).c_str()), ERROR);
}

TEST_F(DigestVerify, HashesFilesLongerThanOneReadChunk)
{
    /* 10000 bytes cross the 4096-byte read size twice; value from the standard SHA-256. */
    writeFile("big", std::string(10000, 'a'));
    // 64 hex characters and the terminator. The 10000 bytes are read as 4096, 4096 and 1808, so
    // the last, short chunk must be hashed by its own length.
    char hex[65];
    ASSERT_EQ(qmcMgrFileSha256HexGet("big", hex), OK);
    EXPECT_STREQ(hex, "27dd1f61b867b6a0f6e9d8a41c43231de52107e53ae424de8f847b821db4b711");
    // With no data at all the hash must still be finished and written out, not reported as a read
    // error.
    writeFile("empty", "");
    ASSERT_EQ(qmcMgrFileSha256HexGet("empty", hex), OK);
    EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

/* A digest names a blob file and goes into a blob URL: only "sha256:" and 64 lower-case hex
 * characters are taken, so no text can reach another path. */
TEST(HashFromDigest, TakesOnlyTheOneFormOfASha256Digest)
{
    std::string upper = kAbc;
    for (char &c : upper)
        c = static_cast<char>(toupper(c));
    // Each refused entry breaks one rule. "sha256:../" with 61 characters of the hash still has 64
    // after the colon, so the length is right and the character check must refuse it. The sha512
    // entry has the full 128 characters of its algorithm and is refused all the same.
    struct Case {
        std::string digest;
        bool taken;
    } cases[] = {
        {"sha256:" + kAbc, true},
        {"sha256:" + upper, false},
        {"sha256:" + kAbc.substr(0, 63), false},
        {"sha256:" + kAbc + "0", false},
        {"sha256:" + kAbc + "\n", false},
        {"../../../../escape:" + kAbc, false},
        {"sha256:../" + kAbc.substr(3), false},
        {"SHA256:" + kAbc, false},
        {"sha512:" + kAbc + kAbc, false},
        {"sha256:", false},
        {"sha256", false},
        {"", false},
    };
    for (const auto &c : cases) {
        const char *hex = nullptr;
        STATUS s = qmcMgrHashGetFromDigest(c.digest.c_str(), &hex);
        if (!c.taken) {
            EXPECT_EQ(s, ERROR) << c.digest;
            continue;
        }
        ASSERT_EQ(s, OK) << c.digest;
        // This compares addresses, not text: the result points into the caller's digest, 7
        // characters in, just after "sha256:". It is valid only while that string lives and is
        // unchanged.
        EXPECT_EQ(hex, c.digest.c_str() + 7);
    }
}

using LayoutWriter = InDir;

TEST_F(LayoutWriter, WritesByteExactFilesAndMovesTheManifestIntoTheBlobs)
{
    fs::create_directories("blobs/sha256");
    // It names no blobs and none exist, yet the writer must succeed: it does not check what the
    // manifest refers to.
    const std::string manifest = "{\"schemaVersion\":2,\"config\":{}}";
    writeFile("manifest.json", manifest);
    pulltest::Ctx ctx("team/app");
    // The Docker kind is set on purpose: the index expected below still carries the OCI media
    // type.
    ctx.st()->image_config.manifest_type = DOCKER_MANIFEST_V2S2;
    ASSERT_EQ(qmcMgrOCIImageTransform(ctx.st()), OK);

    char hex[65];
    // The hash is taken from a second copy of the bytes, because manifest.json is gone once the
    // writer has run.
    writeFile("expected", manifest);
    ASSERT_EQ(qmcMgrFileSha256HexGet("expected", hex), OK);
    EXPECT_EQ(readFile("oci-layout"), "{\"imageLayoutVersion\":\"1.0.0\"}");
    // Compared as text, so key order, the absence of blanks and the size as a bare number all
    // count. For this manifest the entry ends in "size":31.
    EXPECT_EQ(readFile("index.json"),
              "{\"schemaVersion\":2,\"manifests\":[{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\","
              "\"digest\":\"sha256:" + std::string(hex) + "\",\"size\":" + std::to_string(manifest.size()) + "}]}");
    EXPECT_FALSE(fs::exists("manifest.json"));
    EXPECT_EQ(readFile("blobs/sha256/" + std::string(hex)), manifest);
}

/* The independent checker passes what the writer makes from complete blobs, and catches each kind of
 * damage the pull tests rely on it to catch. */
TEST_F(LayoutWriter, IndependentCheckerAcceptsTheWrittenLayoutAndCatchesDamage)
{
    fs::create_directories("lay/blobs/sha256");
    // Stores bytes under their own SHA-256 and returns the hex name. The paths are relative, so it
    // must be called before the chdir into "lay". It checks with EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    auto blob = [](const std::string &bytes) {
        writeFile("tmp", bytes);
        char hex[65];
        EXPECT_EQ(qmcMgrFileSha256HexGet("tmp", hex), OK);
        fs::rename("tmp", std::string("lay/blobs/sha256/") + hex);
        return std::string(hex);
    };
    std::string config = "{\"os\":\"quilmar\"}", layer = "layer bytes";
    std::string c = blob(config), l = blob(layer);
    writeFile("lay/manifest.json", "{\"schemaVersion\":2,\"config\":{\"digest\":\"sha256:" + c +
                                       "\",\"size\":" + std::to_string(config.size()) +
                                       "},\"layers\":[{\"digest\":\"sha256:" + l + "\",\"size\":" +
                                       std::to_string(layer.size()) + "}]}");
    // The writer works on names relative to the current directory. Its status is kept and checked
    // after the way back, since the paths in the damage table start at the parent.
    ASSERT_EQ(chdir("lay"), 0);
    pulltest::Ctx ctx("team/app");
    ctx.st()->image_config.manifest_type = OCI_IMAGE_MANIFEST_V1;
    STATUS status = qmcMgrOCIImageTransform(ctx.st());
    ASSERT_EQ(chdir(".."), 0);
    ASSERT_EQ(status, OK);
    std::string out, lay = dir_ / "lay";
    // The undamaged layout has to pass first, or the refusals below would prove nothing.
    ASSERT_TRUE(pulltest::layoutCheck(lay, &out)) << out;

    // The table is filled after the writer has run, so the index and oci-layout entries are built
    // from what it wrote. "layer bytez" is 11 bytes long like the original, so the size still
    // agrees and only the hash gives it away.
    struct Damage {
        const char *what;
        std::string path, bytes; /* empty bytes: remove the file */
    } damages[] = {
        {"layer changed", "lay/blobs/sha256/" + l, "layer bytez"},
        {"layer missing", "lay/blobs/sha256/" + l, ""},
        {"stray file", "lay/manifest.json", "{}"},
        {"index with blanks", "lay/index.json", " " + readFile("lay/index.json")},
        {"oci-layout with a line end", "lay/oci-layout", readFile("lay/oci-layout") + "\n"},
    };
    for (const Damage &d : damages) {
        // An empty string here means the file was not there, as with the stray manifest.json, and
        // the restore step then removes it again. This works because no file in the table starts
        // out empty.
        std::string saved = fs::exists(d.path) ? readFile(d.path) : "";
        if (d.bytes.empty())
            fs::remove(d.path);
        else
            writeFile(d.path, d.bytes);
        EXPECT_FALSE(pulltest::layoutCheck(lay, &out)) << d.what;
        if (saved.empty())
            fs::remove(d.path);
        else
            writeFile(d.path, saved);
        // Each damage must start from a whole layout, so the test stops here if the restore did
        // not bring it back.
        ASSERT_TRUE(pulltest::layoutCheck(lay, &out)) << d.what << ": " << out;
    }
}

TEST_F(LayoutWriter, RefusesUnprocessedManifestKindsAndAMissingManifest)
{
    fs::create_directories("blobs/sha256");
    writeFile("manifest.json", "{}");
    pulltest::Ctx ctx("team/app");
    for (int type : {0, int(DOCKER_MANIFEST_V2S1), int(DOCKER_MANIFEST_SIGNED_V2S1)}) {
        ctx.st()->image_config.manifest_type = static_cast<MANIFEST_TYPE>(type);
        EXPECT_EQ(qmcMgrOCIImageTransform(ctx.st()), ERROR) << type;
    }
    // The kind must be checked before anything is written: a refusal leaves no index behind.
    EXPECT_FALSE(fs::exists("index.json"));
    fs::remove("manifest.json");
    // An accepted kind is set now, so the error comes from the missing manifest and not from the
    // kind.
    ctx.st()->image_config.manifest_type = OCI_IMAGE_MANIFEST_V1;
    EXPECT_EQ(qmcMgrOCIImageTransform(ctx.st()), ERROR);
    EXPECT_FALSE(fs::exists("index.json"));
}

TEST(ManifestType, RecordsTheKindAndAcceptsOnlyProcessedKinds)
{
    // One context serves all cases, so the order matters: the index type follows a case that
    // recorded a nonzero kind, and the 0 expected there shows that an unknown type clears the
    // field.
    pulltest::Ctx ctx("team/app");
    struct Case {
        const char *type;
        STATUS status;
        int recorded;
    } cases[] = {
        {"application/vnd.oci.image.manifest.v1+json", OK, OCI_IMAGE_MANIFEST_V1},
        {"application/vnd.docker.distribution.manifest.v2+json", OK, DOCKER_MANIFEST_V2S2},
        {"application/vnd.docker.distribution.manifest.v1+json", ERROR, DOCKER_MANIFEST_V2S1},
        {"application/vnd.docker.distribution.manifest.v1+prettyjws", ERROR, DOCKER_MANIFEST_V2S1},
        {"application/vnd.oci.image.index.v1+json", ERROR, 0},
        {"application/vnd.oci.image.manifest.v1+json; charset=utf-8", ERROR, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qmcMgrManifestTypeSet(ctx.st(), c.type), c.status) << c.type;
        EXPECT_EQ(ctx.st()->image_config.manifest_type, c.recorded) << c.type;
    }
}

TEST(ImageStorePath, AddsASeparatorOnlyWhenTheRootDoesNotEndInOne)
{
    pulltest::Ctx ctx("team/app");
    // An empty variable counts as unset. Just the last character of the root is looked at, and a
    // backslash counts as a separator too. Doubled slashes and relative roots are kept as they
    // are.
    struct Case {
        const char *env; /* nullptr: unset */
        const char *path;
    } cases[] = {
        {nullptr, "/ram0/qmc/images/app"},
        {"", "/ram0/qmc/images/app"},
        {"/data/images/", "/data/images/app"},
        {"/data/images", "/data/images/app"},
        {"/data/images//", "/data/images//app"},
        {"/data/images\\", "/data/images\\app"},
        {"rel", "rel/app"},
    };
    for (const auto &c : cases) {
        if (c.env)
            setenv("QMC_IMAGE_PATH", c.env, 1);
        else
            unsetenv("QMC_IMAGE_PATH");
        char root[1024], path[1024];
        ASSERT_EQ(qmcMgrImageStorePathGet(ctx.st(), root, path), OK);
        EXPECT_STREQ(path, c.path);
    }
    setenv("QMC_IMAGE_PATH", std::string(1100, 'a').c_str(), 1);
    char root[1024], path[1024];
    errnoSet(0);
    EXPECT_EQ(qmcMgrImageStorePathGet(ctx.st(), root, path), ERROR);
    EXPECT_EQ(errnoGet(), QMC_MGR_ERR_INVALID_ARG);
    // The root has 1020 characters and fits in 1024 bytes with its terminator. "/app" makes it
    // 1024 characters, which need 1025 bytes, so the joined path must be refused and not cut.
    setenv("QMC_IMAGE_PATH", ("/" + std::string(1019, 'a')).c_str(), 1); /* fits, but not with "/app" */
    EXPECT_EQ(qmcMgrImageStorePathGet(ctx.st(), root, path), ERROR);
    unsetenv("QMC_IMAGE_PATH");
}

TEST(ImagePull, RefusesImageNamesThatAreNotOnePathElementBeforeCreatingAnything)
{
    pulltest::Store store;
    std::string parent = fs::path(store.path()).parent_path();
    // The last path element names the directory in the store, so ".." would lead to the store's
    // parent and "." to the store itself.
    for (const char *ref : {"team/..", "team/.", "..", "a\\b", "team/x\\y"}) {
        pulltest::Ctx ctx(ref);
        auto r = pulltest::pull(ctx.get());
        EXPECT_EQ(r.status, ERROR) << ref;
        EXPECT_EQ(r.err, QMC_MGR_ERR_INVALID_ARG) << ref;
        EXPECT_EQ(r.output, "Invalid argument\n") << ref;
    }
    pulltest::Ctx unset("");
    EXPECT_EQ(pulltest::pull(unset.get()).err, QMC_MGR_ERR_INVALID_ARG);
    // This call does not go through the helper, so errno is cleared by hand to show that the code
    // comes from this call.
    errnoSet(0);
    EXPECT_EQ(qmcImagePull(nullptr, nullptr), ERROR);
    EXPECT_EQ(errnoGet(), QMC_MGR_ERR_INVALID_ARG);
    EXPECT_TRUE(fs::is_empty(store.path()));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), store.startDir());
}

TEST(ImagePull, StoreThatCannotBeCreatedFailsBeforeChangingDirectory)
{
    pulltest::Store store;
    writeFile(store / "file", "not a directory");
    // The root is now a regular file, under which no directory can be made.
    setenv("QMC_IMAGE_PATH", (store / "file").c_str(), 1);
    pulltest::Ctx ctx("127.0.0.1:1/team/app");
    auto r = pulltest::pull(ctx.get());
    EXPECT_EQ(r.status, ERROR);
    EXPECT_EQ(r.err, QMC_MGR_ERR_INVALID_ARG);
    EXPECT_NE(r.output.find("failed to create directory " + (store / "file")), std::string::npos) << r.output;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), store.startDir());
}

/* From here on every chdir of the process fails with EACCES (a seccomp filter; no privileges needed). */
bool chdirFailsFromNowOn()
{
    // The architecture is tested first, because call numbers differ between architectures; a
    // foreign one is allowed. For x86_64 the jump skips that return and loads the call number.
    // chdir falls through to the EACCES return, and any other number skips it to the last allow.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_chdir, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // Without privileges the kernel takes a filter only after no_new_privs is set, so the order is
    // fixed. The filter cannot be removed again, so this must run in a process that is thrown
    // away.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

/* The pull cannot enter the directory it made: it fails before any request, removes that directory
 * and writes nothing into the caller's directory. */
TEST(ImagePull, DirectoryThatCannotBeEnteredFailsAndLeavesNothing)
{
    pulltest::Store store;
    pulltest::TempDir caller;
    okaptest::ChildProcess child;
    ASSERT_TRUE(child.run([&] {
        // The caller's directory must be entered before the filter is installed, as chdir fails
        // afterwards. Codes 3 and 4 mean the setup failed, 1 that the pull gave the wrong result.
        if (chdir(caller.path().c_str()) != 0 || !chdirFailsFromNowOn())
            return 3;
        REGISTRY_CTX ctx = qmcRegistryCtxCreate();
        if (ctx == nullptr || qmcRegistryCtxImageSet(ctx, "127.0.0.1:1/team/app") != OK)
            return 4;
        errnoSet(0);
        STATUS s = qmcImagePull(ctx, nullptr);
        int err = errnoGet();
        return s == ERROR && err == QMC_MGR_ERR_INVALID_ARG ? 0 : 1;
    }));
    std::optional<int> status = child.wait(60);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // Checked in the parent after the child has ended, so this sees what the failed pull really
    // left on disk.
    EXPECT_TRUE(fs::is_empty(store.path()));
    EXPECT_TRUE(fs::is_empty(caller.path()));
}

} // namespace
