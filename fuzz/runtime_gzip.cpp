/* Fuzz target: the streaming gzip reader, fed whole files and read in varying chunk sizes. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "gzlib.h"

namespace {

std::string scratchFile()
{
    static std::string path = [] {
        char tmpl[] = "/tmp/fuzz-gzip-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0)
            abort();
        close(fd);
        return std::string(tmpl);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string path = scratchFile();
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    unsigned chunk = 1u + data[0] * 97u;
    gzFile gz = ugzopen(path.c_str(), "rb");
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
