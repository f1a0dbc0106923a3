/* Fuzz target: the OCI image layout reader and the bundle generator behind it.
 *
 * The input holds up to four parts separated by NUL bytes: index.json, a manifest, an image
 * configuration and the layers. The layers part keeps its NUL bytes; "@LAYER2@" in it ends the first
 * layer and starts the second. An empty layer stands for a small built-in one (the first: a
 * directory, files and a whiteout; the second: a whiteout, an opaque directory and a new file). Plain
 * tar layers get their header checksums rewritten. Before the parts are written as a layout, the
 * markers @M@, @C@, @L@ and @L2@ become the digests of the manifest, configuration and layer blobs,
 * @MS@, @CS@, @LS@ and @L2S@ their sizes and @D@ and @D2@ the layers' sha256 hex, so the fuzzer gets
 * past the digest checks into the JSON handling. The layout is then unpacked into a scratch bundle.
 *
 * The target's "/overlay" is a scratch directory, so the unpack goes through the layer store: with
 * two or more layers, per-layer store directories (whiteouts converted), the image's top directory
 * and an overlay device stacking them; one flattened store directory when the index part's length is
 * odd. The process first moves into a mount namespace of its own with its scratch directory in
 * memory (when it may), so an overlay or file left by a crash goes away with it. Devices, store and
 * bundle are removed after each input. */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input_parts.h"
#include "qmcOverlayLib.h"
#include "qmcRuntimeApi.h"
#include "runtime_digest.h"
#include "scratch_dir.h"
#include "tar_checksum.h"

namespace {

void writeFile(const std::string &path, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)!write(fd, bytes.data(), bytes.size());
    close(fd);
}

/* Removes every overlay device an unpack made (their mounts first), then the store. */
void clearStore(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir((dir + "/overlay").c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    for (const std::string &name : names)
        (void)qmcRemoveOvlRootfsDev((QMC_OVERLAY_DEV_PREFIX + name).c_str());
    (void)xdeleteSilent((dir + "/store").c_str());
}

/* In the layers part, ends the first layer and starts the second. */
constexpr const char *kSecondLayer = "@LAYER2@";

/* Moves the process into a mount namespace of its own, whose mounts do not propagate back, and
 * puts a file system in memory on the scratch directory: overlays and files this target makes then
 * end with the process even when it crashes, and no input waits for a disk. Where this is not
 * allowed, the scratch directory stays an ordinary one. */
void privateScratch(const std::string &dir)
{
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return;
    (void)mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID, "size=512m,mode=0700");
}

const std::string &scratch()
{
    static std::string dir = [] {
        std::string d = scratchDir("/tmp/qmc-fuzz-layout.XXXXXX", [](const char *path) {
            clearStore(path);
            (void)umount2(path, MNT_DETACH); /* the file system in memory, where there is one */
            (void)xdeleteSilent(path);
        });
        privateScratch(d);
        setenv("QMC_BASE", (d + "/store").c_str(), 1);
        mkdir((d + "/overlay").c_str(), 0755);
        setenv("QUILMAR_OVERLAY_ROOT", (d + "/overlay").c_str(), 1);
        return d;
    }();
    return dir;
}

/* One ustar header block followed by the member's data, padded to whole blocks. */
std::string tarMember(const std::string &name, const std::string &data, char type)
{
    char h[512] = {};
    snprintf(h, 100, "%s", name.c_str());
    snprintf(h + 100, 8, "%07o", type == '5' ? 0755 : 0644);
    snprintf(h + 124, 12, "%011o", static_cast<unsigned>(data.size()));
    snprintf(h + 136, 12, "%011o", 1600000000u);
    memset(h + 148, ' ', 8);
    h[156] = type;
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    snprintf(h + 148, 8, "%06o", sum);
    std::string out(h, sizeof h);
    out += data;
    out.append((512 - data.size() % 512) % 512, '\0');
    return out;
}

const std::string &builtInLayer()
{
    static const std::string tar = tarMember("etc/", "", '5') + tarMember("etc/.wh.gone", "", '0') +
                                   tarMember("etc/f", "hi", '0') + tarMember("etc/sub/", "", '5') +
                                   tarMember("etc/sub/g", "g", '0') + std::string(1024, '\0');
    return tar;
}

/* Hides etc/f and what etc/sub held below it, and adds a file. */
const std::string &builtInUpperLayer()
{
    static const std::string tar = tarMember("etc/.wh.f", "", '0') + tarMember("etc/sub/.wh..wh..opq", "", '0') +
                                   tarMember("etc/sub/new", "new", '0') + std::string(1024, '\0');
    return tar;
}

/* A layer from the input: empty stands for the built-in one; plain tar gets its checksums fixed. */
void prepareLayer(std::string &layer, const std::string &builtIn)
{
    if (layer.empty())
        layer = builtIn;
    else if (layer.compare(0, 2, "\x1f\x8b") != 0)
        tarFixChecksums(layer);
}

/* Fills in one layer's markers: its blob digest and size, and its sha256 hex as the diff id. */
void fillLayerMarkers(std::string &config, std::string &manifest, const std::string &layer, const std::string &name,
                     const std::string &hex)
{
    replaceAll(config, "@D" + name.substr(1) + "@", hex);
    for (std::string *s : {&config, &manifest}) {
        replaceAll(*s, "@" + name + "@", "sha256:" + hex);
        replaceAll(*s, "@" + name + "S@", std::to_string(layer.size()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> parts = inputParts(data, size, 4);
    std::string &index = parts[0], &manifest = parts[1], &config = parts[2];
    unsigned option = index.size() % 2 ? QMC_UNPACK_FLATTENED : 0; /* as given, before markers are filled */
    size_t cut = parts[3].find(kSecondLayer);
    std::string layer = parts[3].substr(0, cut);
    std::string layer2 = cut == std::string::npos ? "" : parts[3].substr(cut + strlen(kSecondLayer));
    prepareLayer(layer, builtInLayer());
    prepareLayer(layer2, builtInUpperLayer());

    std::string layerHex = sha256Hex(layer), layer2Hex = sha256Hex(layer2);
    fillLayerMarkers(config, manifest, layer, "L", layerHex);
    fillLayerMarkers(config, manifest, layer2, "L2", layer2Hex);
    std::string configHex = sha256Hex(config);
    replaceAll(manifest, "@C@", "sha256:" + configHex);
    replaceAll(manifest, "@CS@", std::to_string(config.size()));
    std::string manifestHex = sha256Hex(manifest);
    replaceAll(index, "@M@", "sha256:" + manifestHex);
    replaceAll(index, "@MS@", std::to_string(manifest.size()));

    const std::string &dir = scratch();
    std::string layout = dir + "/layout";
    (void)xdeleteSilent(layout.c_str());
    (void)xdeleteSilent((dir + "/bundle").c_str());
    clearStore(dir);
    mkdir(layout.c_str(), 0755);
    mkdir((layout + "/blobs").c_str(), 0755);
    mkdir((layout + "/blobs/sha256").c_str(), 0755);
    writeFile(layout + "/oci-layout", "{\"imageLayoutVersion\":\"1.0.0\"}");
    writeFile(layout + "/index.json", index);
    writeFile(layout + "/blobs/sha256/" + manifestHex, manifest);
    writeFile(layout + "/blobs/sha256/" + configHex, config);
    writeFile(layout + "/blobs/sha256/" + layerHex, layer);
    writeFile(layout + "/blobs/sha256/" + layer2Hex, layer2);

    /* The unpack reads the layout and selects the "latest" manifest for quilmar/amd64 itself. */
    (void)qmcImageUnpack((dir + "/bundle").c_str(), layout.c_str(), nullptr, option, nullptr);
    clearStore(dir);
    return 0;
}
