/* Tar header checksums for the fuzz targets that feed archives: the harness stores the right
 * checksum in every header it can find, so mutated headers get past the check into the code that
 * reads them. */
#ifndef FUZZ_TAR_CHECKSUM_H
#define FUZZ_TAR_CHECKSUM_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

/* A header's size field: octal digits, or base-256 when the top bit of the first byte is set. */
inline uint64_t tarHeaderSize(const uint8_t *h)
{
    uint64_t v = 0;
    if (h[124] & 0x80) {
        for (int i = 125; i < 136; i++)
            v = (v << 8) | h[i];
        return v;
    }
    for (int i = 124; i < 136 && h[i] >= '0' && h[i] <= '7'; i++)
        v = v * 8 + (h[i] - '0');
    return v;
}

/* Walks a plain archive header by header and stores the right checksum in each. */
inline void tarFixChecksums(std::string &tar)
{
    size_t at = 0;
    while (at + 512 <= tar.size()) {
        auto *h = reinterpret_cast<uint8_t *>(&tar[at]);
        bool zero = true;
        for (int i = 0; i < 512 && zero; i++)
            zero = h[i] == 0;
        if (zero) {
            at += 512;
            continue;
        }
        memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (int i = 0; i < 512; i++)
            sum += h[i];
        snprintf(reinterpret_cast<char *>(h) + 148, 8, "%06o", sum);
        uint64_t size = tarHeaderSize(h);
        if (size > tar.size())
            return;
        at += 512 + (size + 511) / 512 * 512;
    }
}

#endif
