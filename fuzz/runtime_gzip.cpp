/* Fuzz target: the streaming gzip reader, fed whole files and read in varying chunk sizes. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "gzlib.h"

namespace {

/* A plain array, so that it outlives the exit handler that removes the file. */
char gScratch[] = "/tmp/fuzz-gzip-XXXXXX";

const char *scratchFile()
{
    static const bool made = [] {
        int fd = mkstemp(gScratch);
        if (fd < 0)
            abort();
        close(fd);
        atexit([] { unlink(gScratch); });
        return true;
    }();
    (void)made;
    return gScratch;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *path = scratchFile();
    FILE *f = fopen(path, "wb");
    if (f == nullptr)
        abort();
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    unsigned chunk = 1u + data[0] * 97u;
    gzFile gz = ugzopen(path, "rb");
    if (gz == nullptr)
        return 0;
    std::vector<unsigned char> buf(chunk);
    size_t total = 0;
    int n;
    while ((n = ugzread(gz, buf.data(), chunk)) > 0 && total < (64u << 20))
        total += static_cast<size_t>(n);
    ugzclose(gz);
    return 0;
}
