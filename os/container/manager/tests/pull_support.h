/* Helpers of the image pull tests, on top of registry_fixture.h:
 *
 *   pulltest::Store store;                       // QMC_IMAGE_PATH -> a fresh directory; restores the
 *                                                // current directory and the variable at the end
 *   auto r = pulltest::pull(ctx);                // qmcImagePull with output captured: r.status, r.err,
 *                                                // r.info, r.output (stdout and stderr, verbose on)
 *   pulltest::Layout lay;                        // an OCI layout of test images made with umoci
 *   lay.image("q", "quilmar", "amd64");          // one-layer image tagged "q"
 *   lay.index("multi", {"l", "q"});              // an image index of tagged images, in this order
 *   lay.docker("q", "qd");                       // Docker schema-2 manifest of image "q", tagged "qd"
 *   pulltest::push(reg, lay, "multi", "team/app:1", "--all", "--format", "v2s2");
 *   pulltest::FakeRegistry fake(lay, {"team/app:s2=qd"}, {endless digests}, {dripping digests});
 *   pulltest::layoutCheck(dir, &out); pulltest::skopeoVerify(dir, &out);
 */
#ifndef QMC_MGR_PULL_SUPPORT_H
#define QMC_MGR_PULL_SUPPORT_H

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "qmcMgrLibPullP.h"
#include "qmcMgrTestHooks.h"
#include "registry_fixture.h"

namespace pulltest {

using qmctest::readFile;
using qmctest::runCommand;
using qmctest::TempDir;
using qmctest::writeFile;

inline std::string script(const std::string &name) { return qmctest::fixtureScript(name); }

/* QMC_IMAGE_PATH names a fresh store for the object's life; the pull moves the current directory, so
 * the directory the test started in is restored at the end. */
class Store {
public:
    Store()
    {
        char buf[4096];
        if (getcwd(buf, sizeof buf) != nullptr)
            cwd_ = buf;
        setenv("QMC_IMAGE_PATH", dir_.path().c_str(), 1);
    }
    ~Store()
    {
        if (!cwd_.empty() && chdir(cwd_.c_str()) != 0)
            perror("chdir");
        unsetenv("QMC_IMAGE_PATH");
    }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    const std::string &path() const { return dir_.path(); }
    std::string operator/(const std::string &name) const { return dir_ / name; }
    const std::string &startDir() const { return cwd_; }
    /* Names in the store, sorted: image directories and anything a pull left behind. */
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(path()))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    TempDir dir_;
    std::string cwd_;
};

/* Standard output and error of the process go to a file while the object lives. */
class CaptureOutput {
public:
    CaptureOutput()
    {
        fflush(stdout);
        fflush(stderr);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        FILE *f = fopen((dir_ / "out").c_str(), "w");
        if (f != nullptr) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
            fclose(f);
        }
    }
    ~CaptureOutput() { restore(); }
    CaptureOutput(const CaptureOutput &) = delete;
    CaptureOutput &operator=(const CaptureOutput &) = delete;
    std::string text()
    {
        restore();
        return readFile(dir_ / "out");
    }

private:
    void restore()
    {
        if (saved_out_ < 0)
            return;
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    TempDir dir_;
    int saved_out_ = -1, saved_err_ = -1;
};

struct PullResult {
    STATUS status = ERROR;
    int err = 0;
    IMAGE_INFO info{};
    std::string output;
};

/* One pull on the context with verbose output on and captured; the flag is restored afterwards. */
inline PullResult pull(REGISTRY_CTX ctx, bool withInfo = true)
{
    PullResult r;
    BOOL saved = _qmcMgrVerboseFlag;
    _qmcMgrVerboseFlag = 1;
    {
        CaptureOutput cap;
        errnoSet(0);
        r.status = qmcImagePull(ctx, withInfo ? &r.info : nullptr);
        r.err = errnoGet();
        r.output = cap.text();
    }
    _qmcMgrVerboseFlag = saved;
    return r;
}

/* A registry context for a reference, deleted with the object. */
class Ctx {
public:
    explicit Ctx(const std::string &ref, const std::string &user = "", const std::string &pwd = "")
        : ctx_(qmcRegistryCtxCreate())
    {
        if (ctx_ == nullptr)
            return;
        qmcRegistryCtxImageSet(ctx_, ref.c_str());
        if (!user.empty())
            qmcRegistryCtxUserNameSet(ctx_, user.c_str());
        if (!pwd.empty())
            qmcRegistryCtxUserPwdSet(ctx_, pwd.c_str());
    }
    ~Ctx() { qmcRegistryCtxDelete(ctx_); }
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
    REGISTRY_CTX get() const { return ctx_; }
    struct RegistryCtxSt *st() const { return qmcMgrTestRegistryCtx(ctx_); }

private:
    REGISTRY_CTX ctx_;
};

/* An OCI image layout holding tagged test images. */
class Layout {
public:
    Layout() { ok_ = runCommand({"/usr/bin/umoci", "init", "--layout", path()}, &error_); }
    const std::string path() const { return dir_ / "layout"; }
    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

    /* A one-layer image with the given platform; its one file, hello.txt, holds the tag's name. The
     * layer is a tar made by GNU tar (complete, with its end blocks), added as it is. */
    bool image(const std::string &tag, const std::string &os, const std::string &arch,
               const std::string &content = "")
    {
        std::string files = dir_ / ("files-" + tag), tar = dir_ / ("layer-" + tag + ".tar");
        std::filesystem::create_directories(files);
        writeFile(files + "/hello.txt", content.empty() ? "image " + tag + "\n" : content);
        std::string ref = path() + ":" + tag;
        const std::string u = "/usr/bin/umoci";
        return step({"/usr/bin/tar", "--numeric-owner", "-C", files, "-cf", tar, "hello.txt"}) &&
               step({u, "new", "--image", ref}) && step({u, "raw", "add-layer", "--image", ref, tar}) &&
               step({u, "config", "--image", ref, "--os", os, "--architecture", arch});
    }
    bool index(const std::string &newTag, const std::vector<std::string> &tags)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", script("pull_images.py"), "index", path(), newTag};
        argv.insert(argv.end(), tags.begin(), tags.end());
        return step(argv);
    }
    bool docker(const std::string &tag, const std::string &newTag)
    {
        return step({"/usr/bin/python3", script("pull_images.py"), "docker", path(), tag, newTag});
    }
    /* Copies the blobs into a fake registry's content directory with the given "repo:tag=layoutTag". */
    bool exportTo(const std::string &dir, const std::vector<std::string> &mappings)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", script("pull_images.py"), "export", path(), dir};
        argv.insert(argv.end(), mappings.begin(), mappings.end());
        return step(argv);
    }

private:
    bool step(const std::vector<std::string> &argv)
    {
        std::string out;
        if (runCommand(argv, &out))
            return true;
        error_ += argv[1] + ": " + out;
        return false;
    }
    TempDir dir_;
    bool ok_ = false;
    std::string error_;
};

/* skopeo copy oci:<layout>:<layoutTag> docker://<registry>/<repoTag> with extra options (--all,
 * --format v2s2). */
inline bool push(qmctest::RegistryServer &reg, const Layout &lay, const std::string &layoutTag,
                 const std::string &repoTag, std::initializer_list<std::string> options, std::string *out)
{
    TempDir tmp;
    writeFile(tmp / "policy.json", "{\"default\":[{\"type\":\"insecureAcceptAnything\"}]}");
    std::vector<std::string> argv = {"/usr/bin/skopeo", "--policy", tmp / "policy.json", "--tmpdir", tmp.path(),
                                     "copy", "--retry-times", "0"};
    argv.insert(argv.end(), options);
    if (reg.tls())
        argv.insert(argv.end(), {"--dest-cert-dir", reg.tlsFiles().caDir});
    else
        argv.push_back("--dest-tls-verify=false");
    if (!reg.user().empty())
        argv.insert(argv.end(), {"--dest-creds", reg.user() + ":" + reg.password()});
    argv.push_back("oci:" + lay.path() + ":" + layoutTag);
    argv.push_back("docker://" + reg.host() + "/" + repoTag);
    return runCommand(argv, out, 120);
}

/* The independent checker of a pulled layout. */
inline bool layoutCheck(const std::string &dir, std::string *out)
{
    return runCommand({"/usr/bin/python3", script("pull_layout_check.py"), dir}, out);
}

/* skopeo reads the pulled layout (checking every blob it copies) into another layout. */
inline bool skopeoVerify(const std::string &dir, std::string *out)
{
    TempDir tmp;
    writeFile(tmp / "policy.json", "{\"default\":[{\"type\":\"insecureAcceptAnything\"}]}");
    return runCommand({"/usr/bin/skopeo", "--policy", tmp / "policy.json", "--tmpdir", tmp.path(), "copy",
                       "oci:" + dir, "oci:" + (tmp / "copy") + ":checked"},
                      out, 120);
}

/* pull_fake_registry.py serving a content directory. */
class FakeRegistry {
public:
    /* mappings: "repo:tag=layoutTag"; endless: digests streamed without end; drip: digests streamed
     * one byte every half second; extra: more arguments of pull_fake_registry.py. */
    FakeRegistry(Layout &lay, const std::vector<std::string> &mappings, const std::vector<std::string> &endless = {},
                 const std::vector<std::string> &drip = {}, const std::vector<std::string> &extra = {})
    {
        if (!lay.exportTo(content(), mappings)) {
            error_ = lay.error();
            return;
        }
        std::vector<std::string> argv = {"/usr/bin/python3", script("pull_fake_registry.py"), "--content", content(),
                                         "--log", dir_ / "requests.log", "--port-file", dir_ / "port"};
        for (const auto &d : endless)
            argv.insert(argv.end(), {"--endless", d});
        for (const auto &d : drip)
            argv.insert(argv.end(), {"--drip", d});
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!qmctest::startServer(proc_, argv, dir_ / "server.out")) {
            error_ = "cannot start pull_fake_registry.py";
            return;
        }
        port_ = qmctest::waitPortFile(dir_ / "port", proc_);
        if (port_ == 0)
            error_ = "pull_fake_registry.py did not start: " + readFile(dir_ / "server.out");
    }
    bool ok() const { return port_ > 0; }
    const std::string &error() const { return error_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string content() const { return dir_ / "content"; }
    std::string log() const { return readFile(dir_ / "requests.log"); }
    /* Adds a blob (a hand-made manifest or list) and returns its digest. */
    std::string putBlob(const std::string &bytes) const
    {
        std::string tmp = dir_ / "blob.tmp";
        writeFile(tmp, bytes);
        char hex[65];
        if (qmcMgrFileSha256HexGet(tmp.c_str(), hex) != OK)
            return "";
        std::filesystem::rename(tmp, content() + "/blobs/sha256/" + hex);
        return std::string("sha256:") + hex;
    }
    /* Points repo:tag at a digest. */
    void tag(const std::string &repoTag, const std::string &digest) const
    {
        std::string tags = readFile(content() + "/tags.json");
        std::string entry = "\"" + repoTag + "\": \"" + digest + "\"";
        tags = tags == "{}" ? "{" + entry + "}" : tags.substr(0, tags.size() - 1) + ", " + entry + "}";
        writeFile(content() + "/tags.json", tags);
    }

private:
    TempDir dir_;
    qmctest::ChildProcess proc_;
    std::string error_;
    int port_ = 0;
};

} // namespace pulltest

#endif
