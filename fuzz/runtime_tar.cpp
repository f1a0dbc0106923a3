/* Fuzz target: the tar extractor, extracting each input (plain or gzip) into a fresh scratch
 * directory that is removed afterwards. The first byte picks the whiteout handling, the blocking
 * factor, whether the extraction is strict, whether missing parents are made, whether the stream may
 * end after a member's data and whether header checksums are left as they are; by default the harness
 * rewrites the checksum of every header it can find, so mutated headers get past the check into the code that
 * reads them. Nothing may appear outside the scratch directory. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qmcTarLib.h"
#include "scratch_dir.h"
#include "tar_checksum.h"

namespace {

std::string scratchRoot()
{
    return scratchDir("/tmp/fuzz-tar-XXXXXX", [](const char *path) { (void)xdeleteSilent(path); });
}

/* The target's parent, watched for entries that escape the target. */
const std::string &jailDir()
{
    static std::string jail = [] {
        std::string j = scratchRoot() + "/jail";
        if (mkdir(j.c_str(), 0700) != 0)
            abort();
        return j;
    }();
    return jail;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string archivePath = scratchRoot() + "/archive";
    const std::string target = jailDir() + "/out";
    FILE *f = fopen(archivePath.c_str(), "wb");
    if (f == nullptr)
        abort();
    std::string archive(reinterpret_cast<const char *>(data) + 1, size - 1);
    bool gzipped = size > 2 && data[1] == 0x1f && data[2] == 0x8b;
    if (!gzipped && !(data[0] & 0x80))
        tarFixChecksums(archive);
    fwrite(archive.data(), 1, archive.size(), f);
    fclose(f);
    if (mkdir(target.c_str(), 0700) != 0)
        abort();
    QMC_TAR_OPTIONS opts{};
    opts.whiteout = static_cast<QMC_TAR_WHITEOUT>(data[0] % 4);
    opts.makeParents = (data[0] >> 5) & 1;
    opts.endAtEof = (data[0] >> 6) & 1;
    opts.strict = (data[0] >> 4) & 1;
    int bFactor = (data[0] >> 2) % 4;
    qmcTarExtractWith(archivePath.c_str(), target.c_str(), bFactor, &opts);
    if (xdeleteSilent(target.c_str()) != OK)
        abort();
    /* The jail held only the target: anything else got there by escaping it. */
    DIR *jail = opendir(jailDir().c_str());
    if (jail == nullptr)
        abort();
    while (struct dirent *e = readdir(jail)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            abort();
    }
    closedir(jail);
    return 0;
}
