/* Helpers of the fuzz targets whose input is several documents: cutting the input into parts at
 * NUL bytes, and filling in markers that stand for digests and sizes the harness computes. */
#ifndef FUZZ_INPUT_PARTS_H
#define FUZZ_INPUT_PARTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* The input cut at NUL bytes into count parts; the last part keeps any further NUL bytes. */
inline std::vector<std::string> inputParts(const uint8_t *data, size_t size, size_t count)
{
    std::vector<std::string> parts(count);
    size_t p = 0;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0 && p < count - 1)
            p++;
        else
            parts[p] += static_cast<char>(data[i]);
    }
    return parts;
}

inline void replaceAll(std::string &s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

#endif
