/* Pulls from the real registry on 127.0.0.1 (plain HTTP, TLS, Basic and token modes) of images made
 * with umoci and pushed with skopeo: an OCI image, an OCI index whose quilmar/amd64 entry is not first,
 * a Docker manifest list of schema-2 manifests, and the failures a pull must report. Every pulled
 * layout goes through the independent checker and is read back by skopeo; where the runtime library
 * was built, it unpacks the pulled images. */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pull_support.h"

namespace {

namespace fs = std::filesystem;
using pulltest::readFile;
using qmctest::RegistryMode;
using qmctest::RegistryServer;

const char kDockerV2S2[] = "application/vnd.docker.distribution.manifest.v2+json";

/* The media type written inside the manifest that index.json of a pulled layout names. */
std::string storedManifestType(const std::string &dir)
{
    json_t *index = json_load_file((dir + "/index.json").c_str(), 0, nullptr);
    const char *digest = json_string_value(json_object_get(json_array_get(json_object_get(index, "manifests"), 0), "digest"));
    std::string type;
    if (digest != nullptr) {
        json_t *m = json_load_file((dir + "/blobs/sha256/" + std::string(digest).substr(7)).c_str(), 0, nullptr);
        const char *t = json_string_value(json_object_get(m, "mediaType"));
        type = t ? t : "";
        json_decref(m);
    }
    json_decref(index);
    return type;
}

void expectGoodLayout(const std::string &dir)
{
    std::string out;
    EXPECT_TRUE(pulltest::layoutCheck(dir, &out)) << dir << ": " << out;
    EXPECT_TRUE(pulltest::skopeoVerify(dir, &out)) << dir << ": " << out;
}

/* qmcUnpack of the runtime library, when it was built beside this one. */
class RuntimeUnpack {
public:
    RuntimeUnpack()
    {
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            return;
        exe[n] = '\0';
        /* <build>/os/container/manager/tests/<test> -> <build>/os/container/runtime/libtessor.so.1 */
        fs::path lib = fs::path(exe).parent_path().parent_path().parent_path() / "runtime" / "libtessor.so.1";
        handle_ = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ != nullptr)
            unpack_ = reinterpret_cast<UnpackFn>(dlsym(handle_, "qmcUnpack"));
    }
    ~RuntimeUnpack()
    {
        if (handle_ != nullptr)
            dlclose(handle_);
    }
    bool present() const { return unpack_ != nullptr; }
    /* Unpacks with a container store of its own under work and no overlay file system, so the
     * layers go into the bundle's "rootfs". */
    STATUS operator()(const std::string &work, const std::string &bundle, const std::string &oci) const
    {
        setenv("QMC_BASE", (work + "/store").c_str(), 1);
        setenv("QUILMAR_OVERLAY_ROOT", (work + "/no-overlay").c_str(), 1);
        STATUS s = unpack_(bundle.c_str(), oci.c_str(), nullptr, 0, nullptr);
        int err = errnoGet();
        unsetenv("QMC_BASE");
        unsetenv("QUILMAR_OVERLAY_ROOT");
        errnoSet(err);
        return s;
    }

private:
    using UnpackFn = STATUS (*)(const char *, const char *, const char *, unsigned int, const void *);
    void *handle_ = nullptr;
    UnpackFn unpack_ = nullptr;
};

/* A layout with a quilmar/amd64 image "q", linux images "l" (arm64) and "l2" (amd64), an index
 * "multi" that lists "l" before "q", and an index "linux" without a quilmar entry. */
class RegistryPull : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(lay_.ok()) << lay_.error();
        ASSERT_TRUE(lay_.image("q", "quilmar", "amd64") && lay_.image("l", "linux", "arm64") &&
                    lay_.image("l2", "linux", "amd64") && lay_.index("multi", {"l", "q"}) &&
                    lay_.index("linux", {"l", "l2"}))
            << lay_.error();
    }
    void push(RegistryServer &reg, const std::string &layoutTag, const std::string &repoTag,
              std::initializer_list<std::string> options = {})
    {
        std::string out;
        ASSERT_TRUE(pulltest::push(reg, lay_, layoutTag, repoTag, options, &out)) << out;
    }
    pulltest::Layout lay_;
    pulltest::Store store_;
};

/* Every image kind and the failures of a pull, in the plain (reached by the retry over http), TLS and
 * token modes. */
class RegistryPullModes : public RegistryPull, public ::testing::WithParamInterface<RegistryMode> {};

TEST_P(RegistryPullModes, EveryImageKind)
{
    RegistryServer reg(GetParam());
    ASSERT_TRUE(reg.ok()) << reg.error();
    if (reg.tls())
        setenv("QMC_TLS_CA_CERT_FILE", reg.tlsFiles().caCert.c_str(), 1);
    push(reg, "q", "team/app:1.0");
    push(reg, "multi", "team/idx:1", {"--all"});
    push(reg, "multi", "team/dl:1", {"--all", "--format", "v2s2"});
    push(reg, "q", "team/s2:1", {"--format", "v2s2"});
    push(reg, "linux", "team/lin:1", {"--all"});

    struct Case {
        const char *ref;
        STATUS status;
        int err;             /* checked when not 0 */
        const char *stored;  /* media type inside the stored manifest ("" for OCI images) */
        const char *message; /* part of the output */
    } cases[] = {
        {"team/app:1.0", OK, 0, "", "Pull Success: "},
        {"team/idx:1", OK, 0, "", "Pull Success: "},
        {"team/dl:1", OK, 0, kDockerV2S2, "Pull Success: "},
        /* The Accept line leaves the Docker schema-2 type out, so the registry answers with schema 1. */
        {"team/s2:1", ERROR, 0, nullptr, "Not support docker image Manifest Version 2, Schema 1\n"},
        {"team/lin:1", ERROR, QMC_MGR_ERR_PLATFORM_NOT_FOUND, nullptr, "no image found for os quilmar and arch amd64\n"},
        {"team/none:1", ERROR, QMC_MGR_ERR_HTTP_RESPONSE, nullptr, "download manifest failed with response code 404 Not Found\n"},
    };
    RuntimeUnpack unpack;
    for (const Case &c : cases) {
        pulltest::Ctx ctx(reg.host() + "/" + c.ref, reg.user(), reg.password());
        qmcRegistryCtxSecureSet(ctx.get(), reg.tls() ? TRUE : FALSE);
        auto r = pulltest::pull(ctx.get());
        std::string image = fs::path(std::string(c.ref).substr(0, std::string(c.ref).find(':'))).filename();
        EXPECT_EQ(r.status, c.status) << c.ref << "\n" << r.output;
        if (c.err != 0) {
            EXPECT_EQ(r.err, c.err) << c.ref;
        }
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.ref << "\n" << r.output;
        EXPECT_STREQ(ctx.st()->transfer_protocol, reg.tls() ? "https" : "http") << c.ref;
        if (c.status != OK) {
            EXPECT_FALSE(fs::exists(store_ / image)) << c.ref;
            continue;
        }
        EXPECT_EQ(std::string(r.info.image_path), store_ / image);
        EXPECT_EQ(std::string(r.info.image_tag), std::string(c.ref).substr(std::string(c.ref).find(':') + 1));
        EXPECT_EQ(storedManifestType(store_ / image), c.stored) << c.ref;
        expectGoodLayout(store_ / image);
        if (unpack.present()) {
            pulltest::TempDir bundle;
            errnoSet(0);
            STATUS s = unpack(bundle.path(), bundle / "b", store_ / image);
            if (c.stored[0] == '\0') {
                EXPECT_EQ(s, OK) << c.ref << " " << std::hex << errnoGet();
                EXPECT_EQ(readFile(bundle / "b/rootfs/hello.txt"), "image q\n") << c.ref;
            } else {
                /* The runtime reads only OCI configurations. */
                EXPECT_EQ(s, ERROR) << c.ref;
                EXPECT_EQ(errnoGet(), 0xdf0009) << c.ref;
            }
        }
    }
    /* Failed pulls leave nothing behind, not even their work directories. */
    EXPECT_EQ(store_.entries(), (std::vector<std::string>{"app", "dl", "idx"}));
    unsetenv("QMC_TLS_CA_CERT_FILE");
}

INSTANTIATE_TEST_SUITE_P(Modes, RegistryPullModes,
                         ::testing::Values(RegistryMode::Plain, RegistryMode::Tls, RegistryMode::Token),
                         ::testing::PrintToStringParamName());

/* Images that share their last repository element share a directory: a later pull replaces the
 * layout, and a failed one - here a blob corrupted in the registry's storage - keeps the last good
 * one. */
TEST_F(RegistryPull, SameNameReplacesAndCorruptedBlobKeepsThePreviousImage)
{
    RegistryServer reg(RegistryMode::Plain);
    ASSERT_TRUE(reg.ok()) << reg.error();
    ASSERT_TRUE(lay_.image("q2", "quilmar", "amd64", "second\n") && lay_.image("q3", "quilmar", "amd64", "third\n"))
        << lay_.error();
    push(reg, "q", "team-a/app:1");
    push(reg, "q2", "team-b/app:2");
    push(reg, "q3", "team-c/app:3");

    /* Corrupt the layer of q3 where the registry keeps it. */
    json_t *index = json_load_file((lay_.path() + "/index.json").c_str(), 0, nullptr);
    std::string layer;
    size_t i;
    json_t *d;
    json_array_foreach(json_object_get(index, "manifests"), i, d)
    {
        const char *ref = json_string_value(
            json_object_get(json_object_get(d, "annotations"), "org.opencontainers.image.ref.name"));
        if (ref != nullptr && std::string(ref) == "q3") {
            std::string hex = std::string(json_string_value(json_object_get(d, "digest"))).substr(7);
            json_t *m = json_load_file((lay_.path() + "/blobs/sha256/" + hex).c_str(), 0, nullptr);
            layer = json_string_value(json_object_get(json_array_get(json_object_get(m, "layers"), 0), "digest"));
            json_decref(m);
        }
    }
    json_decref(index);
    ASSERT_FALSE(layer.empty());
    std::string hex = layer.substr(7);
    std::string data = reg.dir() + "/data/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
    ASSERT_TRUE(fs::exists(data)) << data;
    std::string bytes = readFile(data);
    bytes[bytes.size() / 2] ^= 0x55;
    ASSERT_TRUE(pulltest::writeFile(data, bytes));

    auto pullRef = [&](const std::string &ref) {
        pulltest::Ctx ctx(reg.host() + "/" + ref);
        qmcRegistryCtxSecureSet(ctx.get(), FALSE);
        return pulltest::pull(ctx.get());
    };
    ASSERT_EQ(pullRef("team-a/app:1").status, OK);
    std::string first = readFile(store_ / "app/index.json");
    auto second = pullRef("team-b/app:2");
    ASSERT_EQ(second.status, OK) << second.output;
    std::string secondIndex = readFile(store_ / "app/index.json");
    EXPECT_NE(secondIndex, first);
    expectGoodLayout(store_ / "app");

    auto bad = pullRef("team-c/app:3");
    EXPECT_EQ(bad.status, ERROR);
    EXPECT_EQ(bad.err, QMC_MGR_ERR_INTEGRITY) << bad.output;
    EXPECT_NE(bad.output.find("integrity check failed for file blobs/sha256/" + hex), std::string::npos) << bad.output;
    EXPECT_EQ(readFile(store_ / "app/index.json"), secondIndex);
    expectGoodLayout(store_ / "app");
    EXPECT_EQ(store_.entries(), std::vector<std::string>{"app"});
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(fs::canonical(cwd), fs::canonical(store_.path()));
}

/* Without the CA the peer is not trusted, and with verification on there is no plain retry. */
TEST_F(RegistryPull, TlsRegistryWithoutTheTestCaIsNotTrusted)
{
    RegistryServer reg(RegistryMode::Tls);
    ASSERT_TRUE(reg.ok()) << reg.error();
    push(reg, "q", "team/app:1");
    setenv("QMC_TLS_CA_CERT_FILE", reg.tlsFiles().caCert.c_str(), 1);
    {
        pulltest::Ctx ctx(reg.host() + "/team/app:1");
        ASSERT_EQ(pulltest::pull(ctx.get()).status, OK);
    }
    unsetenv("QMC_TLS_CA_CERT_FILE");
    pulltest::Ctx ctx(reg.host() + "/team/app:1");
    auto r = pulltest::pull(ctx.get());
    EXPECT_EQ(r.status, ERROR);
    EXPECT_EQ(r.err, QMC_MGR_ERR_CURL);
    EXPECT_STREQ(ctx.st()->transfer_protocol, "https");
    EXPECT_EQ(r.output.find("http://"), std::string::npos) << r.output;
    expectGoodLayout(store_ / "app");
}

TEST_F(RegistryPull, CredentialsOfTheTokenAndBasicModes)
{
    for (RegistryMode mode : {RegistryMode::Token, RegistryMode::Basic}) {
        RegistryServer reg(mode);
        ASSERT_TRUE(reg.ok()) << reg.error();
        push(reg, "multi", "team/idx:1", {"--all"});
        if (reg.tls())
            setenv("QMC_TLS_CA_CERT_FILE", reg.tlsFiles().caCert.c_str(), 1);
        struct Case {
            std::string user, pwd;
            STATUS status;
        } cases[] = {
            {reg.user(), reg.password(), OK},
            {reg.user(), reg.password() + "x", ERROR},
            {"", "", ERROR},
        };
        for (const Case &c : cases) {
            pulltest::Ctx ctx(reg.host() + "/team/idx:1", c.user, c.pwd);
            qmcRegistryCtxSecureSet(ctx.get(), reg.tls() ? TRUE : FALSE);
            auto r = pulltest::pull(ctx.get());
            EXPECT_EQ(r.status, c.status) << static_cast<int>(mode) << " " << c.pwd << "\n" << r.output;
            if (c.status == ERROR) {
                EXPECT_EQ(r.err, QMC_MGR_ERR_HTTP_RESPONSE) << r.output;
                EXPECT_NE(r.output.find("Unauthorized access to "), std::string::npos) << r.output;
            }
        }
        expectGoodLayout(store_ / "idx");
        unsetenv("QMC_TLS_CA_CERT_FILE");
    }
}

} // namespace
