/* tar_fixture.h - what the archive tests share: a tar writer that can also write the malformed
 * headers real archives never hold and gzip helpers, beside the file helpers of fs_fixture.h. */
#ifndef QMC_TEST_TAR_FIXTURE_H
#define QMC_TEST_TAR_FIXTURE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fs_fixture.h"

namespace tartest {

using qmctest::exists;
using qmctest::lstatOf;
using qmctest::Node;
using qmctest::readFile;
using qmctest::sh;
using qmctest::TempDir;
using qmctest::Tree;
using qmctest::writeFile;

/* One tar header, filled field by field; raw bytes stay reachable for malformed cases. */
struct Header {
    // Zeroed at the start, so fields that aren't set read as NUL and short texts are terminated.
    unsigned char b[512] = {};

    // Leaves the checksum empty: seal() must come after the last change to any byte, and
    // Tar::header() calls it by default.
    Header(const std::string &name, char type, uint64_t size, unsigned mode = 0644, int64_t mtime = 1600000000)
    {
        setText(0, 100, name);
        setOctal(100, 8, mode);
        setOctal(108, 8, 0);
        setOctal(116, 8, 0);
        setOctal(124, 12, size);
        setOctal(136, 12, static_cast<uint64_t>(mtime));
        b[156] = static_cast<unsigned char>(type);
        // The literal is split because "\000" would be read as a single octal escape and lose the
        // two version digits.
        memcpy(b + 257, "ustar\0" "00", 8);
    }
    // A text that fills its field has no terminator, and a longer one is cut: a name of 100 bytes
    // takes the whole field.
    void setText(size_t off, size_t len, const std::string &s) { memcpy(b + off, s.data(), std::min(len, s.size())); }
    void setOctal(size_t off, size_t len, uint64_t v)
    {
        char tmp[32];
        // Pads to len - 1 digits and leaves a NUL: 0644 in 8 bytes becomes "0000644". A value with
        // more digits takes the terminator's place, and beyond len its last digits are cut.
        int n = snprintf(tmp, sizeof tmp, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
        memset(b + off, 0, len);
        memcpy(b + off, tmp, std::min(static_cast<size_t>(n), len));
    }
    /* Base-256 encoding of v (negative when neg) in the size field. */
    void setSizeBase256(uint64_t v, bool neg = false)
    {
        memset(b + 124, neg ? 0xff : 0, 12);
        // The top bit marks base-256. With neg all twelve bytes are 0xff, which is -1 in two's
        // complement, and v isn't used.
        b[124] = neg ? 0xff : 0x80;
        // Fills the last eight bytes from the end, most significant first: 0x1ff puts 0xff in byte
        // 11 and 1 in byte 10 of the field.
        for (int i = 11; i >= 4 && !neg; i--, v >>= 8)
            b[124 + i] = static_cast<unsigned char>(v & 0xff);
    }
    void v7() { memset(b + 257, 0, 8); }
    void seal(bool signedSum = false)
    {
        // The checksum is taken with its own field counted as eight spaces.
        memset(b + 148, ' ', 8);
        long sum = 0;
        // A signed sum differs only when a byte is above 0x7f: 0xff counts as -1 instead of 255.
        for (unsigned char c : b)
            sum += signedSum ? static_cast<signed char>(c) : c;
        setOctal(148, 7, static_cast<unsigned long>(sum) & 0777777);
        b[155] = ' ';
    }
};

/* Builds an archive in memory. */
class Tar {
public:
    // Takes a copy, so sealing leaves the caller's header alone. Pass false to keep a checksum
    // that is already set, such as a signed or a wrong one.
    Tar &header(Header h, bool seal = true)
    {
        if (seal)
            h.seal();
        data_.append(reinterpret_cast<const char *>(h.b), 512);
        return *this;
    }
    Tar &data(const std::string &d)
    {
        data_ += d;
        // Two bytes get 510 of padding. The outer remainder keeps 512 bytes, or none, from gaining
        // a whole extra block.
        data_.append((512 - d.size() % 512) % 512, '\0');
        return *this;
    }
    Tar &file(const std::string &name, const std::string &content, unsigned mode = 0644, int64_t mtime = 1600000000)
    {
        return header(Header(name, '0', content.size(), mode, mtime)).data(content);
    }
    Tar &dir(const std::string &name, unsigned mode = 0755, int64_t mtime = 1600000000)
    {
        return header(Header(name, '5', 0, mode, mtime));
    }
    Tar &pax(const std::vector<std::pair<std::string, std::string>> &recs, char type = 'x')
    {
        std::string body;
        for (const auto &[k, v] : recs) {
            std::string rec = " " + k + "=" + v + "\n";
            size_t len = rec.size() + 1;
            // A record's length counts its own digits, so it is repeated until it settles. "
            // path=ab\n" has 9 bytes: 10 is tried first, 2 + 9 gives 11, and 11 holds, making "11
            // path=ab\n".
            while (std::to_string(len).size() + rec.size() != len)
                len = std::to_string(len).size() + rec.size();
            body += std::to_string(len) + rec;
        }
        return header(Header("PaxHeaders/x", type, body.size())).data(body);
    }
    Tar &longName(const std::string &name)
    {
        // The terminator is part of the body and counted in its size. The name applies to the
        // entry that follows, so call this before adding that entry.
        std::string body = name + '\0';
        return header(Header("././@LongLink", 'L', body.size())).data(body);
    }
    // Two zero blocks end a regular archive; another count makes an archive with an unusual end.
    Tar &end(int zeroBlocks = 2)
    {
        data_.append(static_cast<size_t>(zeroBlocks) * 512, '\0');
        return *this;
    }
    const std::string &bytes() const { return data_; }
    void save(const std::string &path) const { writeFile(path, data_); }

private:
    std::string data_;
};

inline uint32_t crc32Of(const std::string &data, uint32_t crc = 0)
{
    // Inverted on entry and on return, so a result can be passed back as crc to continue over more
    // data.
    crc = ~crc;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void putLe32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

/* One gzip member of data in stored deflate blocks, optionally with every optional header field. The
 * tests that need real compression take gzip(1)'s output. */
inline std::string gzipMember(const std::string &data, bool extras = false)
{
    std::string out;
    // The flags announce the header checksum, extra field, name and comment. The fields themselves
    // must follow in the order extra, name, comment, checksum.
    unsigned char flags = extras ? (0x02 | 0x04 | 0x08 | 0x10) : 0;
    const unsigned char hdr[10] = {0x1f, 0x8b, 8, flags, 0, 0, 0, 0, 0, 3};
    out.append(reinterpret_cast<const char *>(hdr), 10);
    if (extras) {
        // The length is explicit because the text contains a NUL, and the literal is split so that
        // "ab" isn't taken into the hex escape.
        out += std::string("\x04\x00" "ab\x01\x02", 6);
        out += std::string("name.tar") + '\0';
        out += std::string("a comment") + '\0';
        // Covers every header byte written so far, so it has to come last; only its low 16 bits
        // are stored.
        uint32_t hcrc = crc32Of(out);
        out += static_cast<char>(hcrc & 0xff);
        out += static_cast<char>((hcrc >> 8) & 0xff);
    }
    size_t pos = 0;
    // Runs at least once, so empty data still gets a final block of length 0.
    do {
        // A stored block has a 16-bit length: 70000 bytes become blocks of 65535 and 4465.
        size_t n = std::min<size_t>(data.size() - pos, 65535);
        bool last = pos + n == data.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(n & 0xff);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(~n & 0xff);
        out += static_cast<char>((~n >> 8) & 0xff);
        out += data.substr(pos, n);
        pos += n;
    } while (pos < data.size());
    putLe32(out, crc32Of(data));
    putLe32(out, static_cast<uint32_t>(data.size()));
    return out;
}

/* Every entry below root, keyed by its path relative to root ("a/b"). */
inline Tree snapshot(const std::string &root)
{
    return qmctest::snapshot(root, false);
}

} // namespace tartest

#endif /* QMC_TEST_TAR_FIXTURE_H */
