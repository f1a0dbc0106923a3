/* Test servers for the container manager, owned by RAII objects that stop them by PID.
 *
 * Use (each object starts in its constructor; check ok() and error() before use):
 *
 *   qmctest::loopbackOnlyEnvironment();               // NO_PROXY for loopback, no proxies
 *   qmctest::RegistryServer reg(qmctest::RegistryMode::Token);
 *   ASSERT_TRUE(reg.ok()) << reg.error();
 *   reg.host();        // "127.0.0.1:PORT" - the registry part of an image reference
 *   reg.url();         // "http://127.0.0.1:PORT" or "https://..."
 *   reg.tls();         // TLS modes: reg.tlsFiles().caCert / .caDir (for QMC_TLS_CA_CERT_FILE/_PATH)
 *   reg.user(), reg.password();                       // credentials of the Basic and Token modes
 *   reg.tokenLog();    // Token mode: JSON lines of every request the token server received
 *   reg.setTokenMode("notjson");                      // spoil the token answer: ok|notjson|array|notoken|status500
 *   qmctest::ImageSpec img; img.files = {{"hello.txt", "hi"}};
 *   ASSERT_TRUE(reg.pushImage("team/app", "1.0", img)) << reg.error();
 *                       // umoci builds a one-layer OCI image (os/arch from img), skopeo pushes it
 *   reg.pushLayout(layoutDir, "tag", "team/app", "1.0", all)  // push any OCI layout reference
 *
 * Modes: Plain (HTTP, no auth), Tls (HTTPS with a test CA made by openssl, no auth), Basic (HTTP with
 * htpasswd Basic auth), Token (HTTPS registry and HTTPS token server /usr/bin/python3 token_server.py
 * on another port; realm https://localhost:PORT/token, so the realm is on another host name).
 * RegistryOptions (second constructor argument) adjust a mode: tls forces HTTPS on, extraNames adds
 * DNS names to the server certificate, user/password replace the test credentials.
 *
 *   qmctest::StderrCapture cap; ...; cap.text();     // what the process wrote to standard error
 *   qmctest::FakeHttpServer fake(routesJson, tlsFiles-or-nullptr, "127.0.0.1");
 *   fake.url(); fake.port(); fake.log();               // scripted answers, logged requests (fake_http.py)
 *
 * Everything listens on loopback only and lives under a temporary directory removed at the end.
 * The tests link jansson only through the manager; this header needs nothing but POSIX, the STL and
 * the test-support library. */
#ifndef QMC_MGR_REGISTRY_FIXTURE_H
#define QMC_MGR_REGISTRY_FIXTURE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "okaptest/child_process.h"
#include "okaptest/loopback_port.h"
#include "okaptest/temp_dir.h"
#include "okaptest/wait_for.h"

#ifndef QMC_MGR_TEST_DIR
#error "QMC_MGR_TEST_DIR must name os/container/manager/tests"
#endif

namespace qmctest {

namespace fs = std::filesystem;

inline std::string fixtureScript(const std::string &name)
{
    return std::string(QMC_MGR_TEST_DIR) + "/fixtures/" + name;
}

/* Keep every HTTP client of the test off any proxy for loopback addresses. */
inline void loopbackOnlyEnvironment()
{
    const char *loop = "127.0.0.0/8,localhost,::1";
    setenv("NO_PROXY", loop, 1);
    setenv("no_proxy", loop, 1);
    for (const char *v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        unsetenv(v);
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

/* A fresh directory under TMPDIR (or /tmp), removed with everything in it. */
using okaptest::TempDir;

/* Runs argv to completion (bounded), output into 'output'; true when it exits with status 0. */
inline bool runCommand(const std::vector<std::string> &argv, std::string *output = nullptr,
                       int timeout_s = 60)
{
    okaptest::RunOptions options;
    options.mergeOutput = true;
    options.timeoutSeconds = timeout_s;
    okaptest::RunResult r = okaptest::runProcess(argv[0], argv, options);
    if (output)
        *output = r.out;
    return !r.timedOut && r.status == 0;
}

/* A test server: a child process stopped by its PID (SIGTERM, then SIGKILL after 5 s) when the
 * object goes, and killed should the test process die first. */
using okaptest::ChildProcess;

/* Starts argv as a server with standard input from /dev/null and both outputs appended to log_path. */
inline bool startServer(ChildProcess &proc, const std::vector<std::string> &argv, const std::string &log_path)
{
    okaptest::ChildOptions how;
    how.in = okaptest::Stream::Null;
    how.out = okaptest::Stream::Log;
    how.err = okaptest::Stream::Out;
    how.log = log_path;
    return proc.start(argv, how);
}

using okaptest::freeLoopbackPort;

inline bool portAccepts(const char *addr, int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

/* Test CA and a server certificate for 127.0.0.1 and localhost, made with openssl. caDir holds the
 * CA as "ca.crt" and under its hash name, usable as a CA directory by libcurl and skopeo. */
struct TlsFiles {
    std::string caCert, caKey, caDir, cert, key;

    bool make(const std::string &dir, std::string *err, const std::vector<std::string> &extra_names = {})
    {
        caKey = dir + "/ca.key";
        caCert = dir + "/ca.crt";
        caDir = dir + "/cadir";
        key = dir + "/server.key";
        cert = dir + "/server.crt";
        std::string csr = dir + "/server.csr", ext = dir + "/server.ext", out;
        fs::create_directories(caDir);
        std::string san = "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost";
        for (const auto &name : extra_names)
            san += ",DNS:" + name;
        writeFile(ext, san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        const std::string o = "/usr/bin/openssl";
        std::vector<std::vector<std::string>> steps = {
            {o, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", caKey, "-out", caCert, "-days", "2", "-subj", "/CN=qmc test CA"},
            {o, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             key, "-out", csr, "-subj", "/CN=localhost"},
            {o, "x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-out",
             cert, "-days", "2", "-extfile", ext},
        };
        for (const auto &s : steps)
            if (!runCommand(s, &out)) {
                *err = "openssl failed: " + out;
                return false;
            }
        std::string hash;
        if (!runCommand({o, "x509", "-hash", "-noout", "-in", caCert}, &hash) || hash.size() < 8) {
            *err = "openssl -hash failed: " + hash;
            return false;
        }
        hash.resize(8);
        std::error_code ec;
        fs::copy_file(caCert, caDir + "/ca.crt", ec);
        fs::create_symlink("ca.crt", caDir + "/" + hash + ".0", ec);
        return true;
    }
};

/* Waits up to 10 s for a helper to write its port file; 0 when it did not, or ended first. */
inline int waitPortFile(const std::string &port_file, ChildProcess &proc)
{
    std::string text;
    okaptest::waitFor(
        [&] {
            text = readFile(port_file);
            return !text.empty() || !proc.alive();
        },
        10);
    return text.empty() ? 0 : atoi(text.c_str());
}

/* fake_http.py with the given routes (a JSON list, see the script). */
class FakeHttpServer {
public:
    FakeHttpServer(const std::string &routes_json, const TlsFiles *tls = nullptr,
                   const std::string &bind = "127.0.0.1")
        : bind_(bind), tls_(tls != nullptr)
    {
        writeFile(dir_ / "routes.json", routes_json);
        std::vector<std::string> argv = {"/usr/bin/python3", fixtureScript("fake_http.py"), "--routes",
                                         dir_ / "routes.json", "--log", dir_ / "requests.log",
                                         "--port-file", dir_ / "port", "--bind", bind};
        if (tls) {
            argv.insert(argv.end(), {"--tls-cert", tls->cert, "--tls-key", tls->key});
        }
        if (!startServer(proc_, argv, dir_ / "server.out")) {
            error_ = "cannot start fake_http.py";
            return;
        }
        port_ = waitPortFile(dir_ / "port", proc_);
        if (port_ == 0)
            error_ = "fake_http.py did not start: " + readFile(dir_ / "server.out");
    }
    bool ok() const { return port_ > 0; }
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    std::string hostPort() const { return bind_ + ":" + std::to_string(port_); }
    std::string url() const { return std::string(tls_ ? "https://" : "http://") + hostPort(); }
    /* One JSON line per request received: {"method", "path", "headers", "body"}. */
    std::string log() const { return readFile(dir_ / "requests.log"); }

private:
    TempDir dir_;
    ChildProcess proc_;
    std::string bind_, error_;
    bool tls_;
    int port_ = 0;
};

/* Standard error of the process goes to a file while the object lives. */
class StderrCapture {
public:
    StderrCapture() : path_(dir_ / "stderr")
    {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text()
    {
        restore();
        return qmctest::readFile(path_);
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

enum class RegistryMode { Plain, Tls, Basic, Token };

/* The mode's name, for test listings and parameterised test names. */
inline void PrintTo(RegistryMode mode, std::ostream *os)
{
    switch (mode) {
    case RegistryMode::Plain:
        *os << "Plain";
        return;
    case RegistryMode::Tls:
        *os << "Tls";
        return;
    case RegistryMode::Basic:
        *os << "Basic";
        return;
    case RegistryMode::Token:
        *os << "Token";
        return;
    }
    *os << "Unknown";
}

/* What pushImage builds: one layer holding 'files' (name -> content), with this os/architecture. */
struct ImageSpec {
    std::map<std::string, std::string> files = {{"hello.txt", "hello from the test image\n"}};
    std::string os = "quilmar";
    std::string architecture = "amd64";
};

struct RegistryOptions {
    bool tls = false;                    /* HTTPS also in the Plain and Basic modes */
    std::vector<std::string> extraNames; /* more DNS names for the server certificate */
    std::string user, password;          /* replace the test credentials (Basic, Token) */
};

/* Debian's docker-registry on a free port of 127.0.0.1, in one of four modes. */
class RegistryServer {
public:
    explicit RegistryServer(RegistryMode mode, const RegistryOptions &options = {})
        : mode_(mode), force_tls_(options.tls), extra_names_(options.extraNames)
    {
        if (!options.user.empty()) {
            user_ = options.user;
            password_ = options.password;
        }
        loopbackOnlyEnvironment();
        for (int attempt = 0; attempt < 3 && !ok_; ++attempt)
            ok_ = startOnce();
    }
    RegistryServer(const RegistryServer &) = delete;
    RegistryServer &operator=(const RegistryServer &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    RegistryMode mode() const { return mode_; }
    bool tls() const { return force_tls_ || mode_ == RegistryMode::Tls || mode_ == RegistryMode::Token; }
    const TlsFiles &tlsFiles() const { return tls_files_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return std::string(tls() ? "https://" : "http://") + host(); }
    std::string user() const { return user_; }
    std::string password() const { return password_; }
    int tokenPort() const { return token_port_; }
    std::string tokenLog() const { return readFile(dir_ / "token-requests.log"); }
    void setTokenMode(const std::string &m) { writeFile(dir_ / "token-mode", m); }
    const std::string &dir() const { return dir_.path(); }

    /* Builds a one-layer OCI image with umoci and pushes it as repository:tag. */
    bool pushImage(const std::string &repository, const std::string &tag, const ImageSpec &spec)
    {
        std::string layout = dir_ / ("img-" + std::to_string(++images_));
        std::string rootfs = layout + "-files", out;
        fs::create_directories(rootfs);
        for (const auto &[name, content] : spec.files) {
            fs::create_directories(fs::path(rootfs + "/" + name).parent_path());
            writeFile(rootfs + "/" + name, content);
        }
        const std::string u = "/usr/bin/umoci";
        std::string ref = layout + ":" + tag;
        std::vector<std::vector<std::string>> steps = {
            {u, "init", "--layout", layout},
            {u, "new", "--image", ref},
            {u, "config", "--image", ref, "--os", spec.os, "--architecture", spec.architecture},
            {u, "insert", "--image", ref, rootfs, "/"},
        };
        for (const auto &s : steps)
            if (!runCommand(s, &out)) {
                error_ = "umoci failed: " + out;
                return false;
            }
        return pushLayout(layout, tag, repository, tag, false);
    }

    /* skopeo copy oci:<layout>:<layout_tag> docker://<host>/<repository>:<tag> (--all copies
     * every manifest of an index). */
    bool pushLayout(const std::string &layout, const std::string &layout_tag, const std::string &repository,
                    const std::string &tag, bool all)
    {
        std::string policy = dir_ / "policy.json", out;
        writeFile(policy, "{\"default\":[{\"type\":\"insecureAcceptAnything\"}]}");
        std::vector<std::string> argv = {"/usr/bin/skopeo", "--policy", policy, "--tmpdir", dir_.path(),
                                         "copy", "--retry-times", "0"};
        if (all)
            argv.push_back("--all");
        if (tls())
            argv.insert(argv.end(), {"--dest-cert-dir", tls_files_.caDir});
        else
            argv.push_back("--dest-tls-verify=false");
        if (!user_.empty())
            argv.insert(argv.end(), {"--dest-creds", user_ + ":" + password_});
        argv.push_back("oci:" + layout + (layout_tag.empty() ? "" : ":" + layout_tag));
        argv.push_back("docker://" + host() + "/" + repository + ":" + tag);
        if (!runCommand(argv, &out, 120)) {
            error_ = "skopeo copy failed: " + out;
            return false;
        }
        return true;
    }

private:
    bool startOnce()
    {
        std::string err;
        if (tls() && tls_files_.cert.empty() && !tls_files_.make(dir_.path(), &err, extra_names_)) {
            error_ = err;
            return false;
        }
        port_ = freeLoopbackPort();
        if (port_ <= 0) {
            error_ = "no free port";
            return false;
        }
        std::string auth;
        if (mode_ == RegistryMode::Basic && !makeHtpasswd(&auth))
            return false;
        if (mode_ == RegistryMode::Token && !startTokenServer(&auth))
            return false;
        std::ostringstream cfg;
        cfg << "version: 0.1\n"
            << "log:\n  level: error\n  accesslog:\n    disabled: true\n"
            << "storage:\n  filesystem:\n    rootdirectory: " << dir_.path() << "/data\n"
            << "  delete:\n    enabled: true\n"
            << "  redirect:\n    disable: true\n"
            << "http:\n  addr: 127.0.0.1:" << port_ << "\n  secret: qmc-test-secret\n";
        if (tls())
            cfg << "  tls:\n    certificate: " << tls_files_.cert << "\n    key: " << tls_files_.key << "\n";
        cfg << auth;
        writeFile(dir_ / "config.yml", cfg.str());
        reg_.stop();
        if (!startServer(reg_, {"/usr/bin/docker-registry", "serve", dir_ / "config.yml"}, dir_ / "registry.out")) {
            error_ = "cannot start docker-registry";
            return false;
        }
        bool accepts = false;
        okaptest::waitFor(
            [&] {
                accepts = portAccepts("127.0.0.1", port_);
                return accepts || !reg_.alive();
            },
            10);
        if (accepts)
            return true;
        error_ = "docker-registry did not start: " + readFile(dir_ / "registry.out");
        reg_.stop();
        return false;
    }

    bool makeHtpasswd(std::string *auth)
    {
        std::string out;
        if (!runCommand({"/usr/bin/htpasswd", "-Bbc", dir_ / "htpasswd", user_, password_}, &out)) {
            error_ = "htpasswd failed: " + out;
            return false;
        }
        *auth = "auth:\n  htpasswd:\n    realm: qmc-test\n    path: " + (dir_ / "htpasswd") + "\n";
        return true;
    }

    bool startTokenServer(std::string *auth)
    {
        if (token_port_ == 0) {
            std::string out, key = dir_ / "token.key", crt = dir_ / "token.crt";
            if (!runCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                             "-out", crt, "-days", "2", "-subj", "/CN=qmc token issuer"},
                            &out)) {
                error_ = "openssl (token key) failed: " + out;
                return false;
            }
            if (!startServer(token_, {"/usr/bin/python3", fixtureScript("token_server.py"), "--key", key, "--issuer",
                               "qmc-test-issuer", "--service", "qmc-test-registry", "--user", user_,
                               "--password", password_, "--log", dir_ / "token-requests.log", "--port-file",
                               dir_ / "token-port", "--mode-file", dir_ / "token-mode", "--tls-cert",
                               tls_files_.cert, "--tls-key", tls_files_.key},
                              dir_ / "token.out")) {
                error_ = "cannot start token_server.py";
                return false;
            }
            token_port_ = waitPortFile(dir_ / "token-port", token_);
            if (token_port_ == 0) {
                error_ = "token_server.py did not start: " + readFile(dir_ / "token.out");
                return false;
            }
        }
        *auth = "auth:\n  token:\n    realm: https://localhost:" + std::to_string(token_port_) +
                "/token\n    service: qmc-test-registry\n    issuer: qmc-test-issuer\n    rootcertbundle: " +
                (dir_ / "token.crt") + "\n";
        return true;
    }

    RegistryMode mode_;
    bool force_tls_;
    std::vector<std::string> extra_names_;
    TempDir dir_;
    TlsFiles tls_files_;
    ChildProcess token_; /* declared before reg_: the registry stops first */
    ChildProcess reg_;
    std::string user_ = (mode_ == RegistryMode::Basic || mode_ == RegistryMode::Token) ? "qmcuser" : "";
    std::string password_ = user_.empty() ? "" : "s3cret-Pa55";
    std::string error_;
    int port_ = 0, token_port_ = 0, images_ = 0;
    bool ok_ = false;
};

} // namespace qmctest

#endif
