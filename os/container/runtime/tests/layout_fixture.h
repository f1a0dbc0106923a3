/* layout_fixture.h - small OCI image layouts written by hand for the runtime's tests.
 *
 * A LayoutBuilder writes blobs under their digests, image configurations, manifests and the index,
 * so a test can describe an image in a few lines and then damage exactly one thing. Layers are plain
 * ustar archives made by makeTar() with the archive tests' tar writer.
 */
#ifndef QMC_TEST_LAYOUT_FIXTURE_H
#define QMC_TEST_LAYOUT_FIXTURE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "fs_fixture.h"
#include "qmcDigest.h"
#include "quilmar.h"
#include "tar_fixture.h"

namespace qmctest {

inline std::string hexOf(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 0xf];
    }
    return s;
}

inline std::string hashHex(const std::string &bytes, qmc::DigestAlg alg = qmc::DigestAlg::Sha256)
{
    qmc::Digest d(alg);
    uint8_t sum[64];
    d.update(bytes.data(), bytes.size());
    d.finish(sum);
    return hexOf(sum, qmc::digestSize(alg));
}

/* Sets an environment variable for the lifetime of the object and restores the old value. */
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

struct TarEntry {
    std::string name;
    std::string data;
    unsigned mode = 0644;
    long long mtime = 1600000000;
    char type = '0'; /* '0' file, '5' directory */
};

/* A ustar archive of the entries, ended by two zero blocks. */
inline std::string makeTar(const std::vector<TarEntry> &entries)
{
    tartest::Tar tar;
    for (const TarEntry &e : entries)
        tar.header(tartest::Header(e.name, e.type, e.data.size(), e.mode, e.mtime)).data(e.data);
    return tar.end().bytes();
}

struct Blob {
    std::string digest;
    size_t size = 0;
    std::string path;
};

struct ImageSpec {
    std::vector<std::string> layers{}; /* tar bytes, first to last */
    std::string os = "quilmar";
    std::string arch = "amd64";
    std::string tag{};               /* ref.name annotation; empty: none */
    std::string platformOs{};        /* index platform; empty: no platform */
    std::string platformArch{};
    std::string configMembers = "{}"; /* the image configuration's "config" object, as JSON; empty: none */
    std::string extraTop{};          /* more top-level members of the configuration, as JSON text "k":v,... */
    qmc::DigestAlg alg = qmc::DigestAlg::Sha256;
    std::string layerMediaType = "application/vnd.oci.image.layer.v1.tar";
    std::string configMediaType = "application/vnd.oci.image.config.v1+json";
};

struct ImageBlobs {
    Blob manifest, config;
    std::vector<Blob> layers;
    std::vector<std::string> diffIds; /* hex */
};

class LayoutBuilder {
public:
    explicit LayoutBuilder(std::string dir) : dir_(std::move(dir))
    {
        mkdir(dir_.c_str(), 0755);
        mkdir((dir_ + "/blobs").c_str(), 0755);
        writeFile(dir_ + "/oci-layout", "{\"imageLayoutVersion\":\"1.0.0\"}");
    }

    Blob writeBlob(const std::string &bytes, qmc::DigestAlg alg = qmc::DigestAlg::Sha256)
    {
        std::string name = alg == qmc::DigestAlg::Sha256 ? "sha256" : "sha512";
        std::string hex = hashHex(bytes, alg);
        mkdir((dir_ + "/blobs/" + name).c_str(), 0755);
        Blob b{name + ":" + hex, bytes.size(), dir_ + "/blobs/" + name + "/" + hex};
        writeFile(b.path, bytes);
        return b;
    }

    ImageBlobs addImage(const ImageSpec &spec)
    {
        ImageBlobs out;
        std::string layersJson, diffIds;
        for (const std::string &tar : spec.layers) {
            Blob l = writeBlob(tar, spec.alg);
            std::string diff = hashHex(tar, spec.alg);
            std::string algName = spec.alg == qmc::DigestAlg::Sha256 ? "sha256:" : "sha512:";
            out.layers.push_back(l);
            out.diffIds.push_back(diff);
            layersJson += std::string(layersJson.empty() ? "" : ",") + "{\"mediaType\":\"" + spec.layerMediaType +
                          "\",\"digest\":\"" + l.digest + "\",\"size\":" + std::to_string(l.size) + "}";
            diffIds += std::string(diffIds.empty() ? "" : ",") + "\"" + algName + diff + "\"";
        }
        std::string config = "{\"architecture\":\"" + spec.arch + "\",\"os\":\"" + spec.os + "\"," +
                             (spec.configMembers.empty() ? "" : "\"config\":" + spec.configMembers + ",") +
                             spec.extraTop + (spec.extraTop.empty() ? "" : ",") +
                             "\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[" + diffIds + "]}}";
        out.config = writeBlob(config, spec.alg);
        std::string manifest = "{\"schemaVersion\":2,\"config\":{\"mediaType\":\"" + spec.configMediaType +
                               "\",\"digest\":\"" + out.config.digest + "\",\"size\":" +
                               std::to_string(out.config.size) + "},\"layers\":[" + layersJson + "]}";
        out.manifest = writeBlob(manifest, spec.alg);
        std::string entry = "{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"" +
                            out.manifest.digest + "\",\"size\":" + std::to_string(out.manifest.size);
        if (!spec.tag.empty())
            entry += ",\"annotations\":{\"org.opencontainers.image.ref.name\":\"" + spec.tag + "\"}";
        if (!spec.platformOs.empty())
            entry += ",\"platform\":{\"os\":\"" + spec.platformOs + "\",\"architecture\":\"" + spec.platformArch + "\"}";
        entries_.push_back(entry + "}");
        writeIndex();
        return out;
    }

    /* Rewrites index.json from the entries (tests may edit entries() first). */
    void writeIndex()
    {
        std::string list;
        for (const std::string &e : entries_)
            list += std::string(list.empty() ? "" : ",") + e;
        writeFile(dir_ + "/index.json", "{\"schemaVersion\":2,\"manifests\":[" + list + "]}");
    }

    /* Writes `manifest` as a new blob and points index entry `entry`, which names `img`'s manifest,
     * at it. */
    void repointManifest(size_t entry, const ImageBlobs &img, const std::string &manifest)
    {
        Blob m = writeBlob(manifest);
        std::string &e = entries_[entry];
        e.replace(e.find(img.manifest.digest), img.manifest.digest.size(), m.digest);
        std::string oldSize = "\"size\":" + std::to_string(img.manifest.size);
        e.replace(e.find(oldSize), oldSize.size(), "\"size\":" + std::to_string(m.size));
        writeIndex();
    }

    /* Points index entry `entry` at a manifest that differs from `img`'s by `edit` (applied to the
     * manifest text after the configuration is replaced by `config`). */
    void repointImage(const ImageBlobs &img, size_t entry, const std::string &config,
                      const std::function<void(std::string &)> &edit = {})
    {
        Blob cfg = writeBlob(config);
        std::string manifest = readFile(img.manifest.path);
        manifest.replace(manifest.find(img.config.digest), img.config.digest.size(), cfg.digest);
        std::string oldSize = "\"size\":" + std::to_string(img.config.size) + "}";
        manifest.replace(manifest.find(oldSize), oldSize.size(), "\"size\":" + std::to_string(cfg.size) + "}");
        if (edit)
            edit(manifest);
        repointManifest(entry, img, manifest);
    }

    std::vector<std::string> &entries() { return entries_; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    std::vector<std::string> entries_;
};

/* A layer with one directory and one file, enough for most layout tests. */
inline std::string simpleLayer(const std::string &file = "hello", const std::string &data = "hi\n")
{
    return makeTar({{"etc/", "", 0755, 1600000000, '5'}, {"etc/" + file, data, 0644, 1600000001, '0'}});
}

} // namespace qmctest

#endif
