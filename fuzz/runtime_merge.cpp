/* Fuzz target: two layers applied by the layer rules, onto one tree or as store layers with the
 * image's top directory, and nothing outside the tree touched.
 *
 * Input: one byte of mode (bit 0: store layers instead of one tree; bit 1: the tree starts empty, so
 * the first layer is extracted straight into it), two bytes giving the first layer's length
 * (little-endian, cut to what follows), the first layer, then the second. Each layer's diff id is its
 * own sha256, so the fuzzer gets past the check into the merge. Otherwise the tree starts with a link
 * to a directory outside it; afterwards the scratch directory must hold the tree alone and the
 * outside directory its one file, unchanged. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qmcImageLayer.h"
#include "runtime_digest.h"
#include "scratch_dir.h"

namespace {

const std::string &scratch()
{
    static const std::string dir = [] {
        std::string d =
            scratchDir("/tmp/fuzz-merge-XXXXXX", [](const char *path) { (void)qmc::layerTreeDelete(path); });
        if (mkdir((d + "/jail").c_str(), 0700) != 0 || mkdir((d + "/outside").c_str(), 0700) != 0)
            abort();
        FILE *f = fopen((d + "/outside/victim").c_str(), "w");
        if (f == nullptr || fputs("precious", f) < 0 || fclose(f) != 0)
            abort();
        return d;
    }();
    return dir;
}

std::vector<std::string> names(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        abort();
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            out.push_back(n);
    }
    closedir(d);
    return out;
}

void checkOutsideUntouched()
{
    const std::string &s = scratch();
    std::vector<std::string> jail = names(s + "/jail");
    if (jail.size() != 1 || jail[0] != "root")
        abort();
    std::vector<std::string> outside = names(s + "/outside");
    if (outside.size() != 1 || outside[0] != "victim")
        abort();
    char buf[16] = {};
    FILE *f = fopen((s + "/outside/victim").c_str(), "r");
    if (f == nullptr)
        abort();
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    if (std::string(buf, n) != "precious")
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    bool store = data[0] & 1;
    bool emptyTree = data[0] & 2;
    size_t firstLen = std::min<size_t>(data[1] | (static_cast<size_t>(data[2]) << 8), size - 3);
    const uint8_t *first = data + 3, *second = first + firstLen;
    size_t secondLen = size - 3 - firstLen;

    const std::string &s = scratch();
    std::string root = s + "/jail/root";
    if (mkdir(root.c_str(), 0700) != 0 ||
        (!emptyTree && symlink((s + "/outside").c_str(), (root + "/escape").c_str()) != 0))
        abort();
    std::vector<std::string> paths, hexes;
    for (auto [p, n] : {std::pair{first, firstLen}, std::pair{second, secondLen}}) {
        hexes.push_back(sha256Hex(p, n));
        paths.push_back(s + "/layer-" + std::to_string(paths.size()));
        FILE *f = fopen(paths.back().c_str(), "wb");
        if (f == nullptr || (n > 0 && fwrite(p, 1, n, f) != n) || fclose(f) != 0)
            abort();
    }
    std::vector<qmc::LayerSource> layers = {{paths[0].c_str(), hexes[0].c_str()}, {paths[1].c_str(), hexes[1].c_str()}};

    if (!store) {
        (void)qmc::layersExtractInto(layers, root.c_str());
    } else {
        std::vector<std::string> dirs;
        bool ok = true;
        for (size_t i = 0; i < layers.size() && ok; i++) {
            dirs.push_back(root + "/" + hexes[i]);
            struct stat st;
            ok = lstat(dirs.back().c_str(), &st) == 0 || qmc::layerExtractToStore(layers[i], dirs.back().c_str()) == OK;
        }
        std::string top;
        std::vector<std::string> lower;
        if (ok)
            (void)qmc::layerStackPrepare(dirs, root + "/top-XXXXXX", &top, &lower);
    }
    checkOutsideUntouched();
    if (qmc::layerTreeDelete(root.c_str()) != OK)
        abort();
    return 0;
}
