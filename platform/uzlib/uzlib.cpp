/* uzlib.cpp - gzip member parsing and checked inflate on zlib's raw inflate.
 *
 * The inflater's 32 KiB history window is the caller's buffer: zlib's allocation of exactly that size
 * is served from it, so a stream's memory stays what the caller gave plus zlib's small state.
 */
#include "uzlib.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>

namespace {

constexpr unsigned char kGzipId1 = 0x1f;
constexpr unsigned char kGzipId2 = 0x8b;
constexpr unsigned char kMethodDeflate = 8;
constexpr unsigned char kFlagHcrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
constexpr unsigned char kFlagsReserved = 0xe0;
constexpr int kRawWindowBits = -15;

struct Inflater {
    z_stream zs;
    bool windowLent; /* the caller's window is in use by zlib */
};

voidpf windowAlloc(voidpf opaque, uInt items, uInt size)
{
    auto *d = static_cast<uzlib_uncomp *>(opaque);
    auto *inf = static_cast<Inflater *>(d->inflater);
    if (inf != nullptr && !inf->windowLent && d->dict != nullptr &&
        static_cast<unsigned long>(items) * size == d->dict_size) {
        inf->windowLent = true;
        return d->dict;
    }
    return calloc(items, size);
}

void windowFree(voidpf opaque, voidpf p)
{
    auto *d = static_cast<uzlib_uncomp *>(opaque);
    auto *inf = static_cast<Inflater *>(d->inflater);
    if (p == d->dict && inf != nullptr) {
        inf->windowLent = false;
        return;
    }
    free(p);
}

/* The next input byte, refilling through the callback; -1 at the end of input. */
int getByte(uzlib_uncomp *d)
{
    if (d->source < d->source_limit)
        return *d->source++;
    if (d->source_read_cb == nullptr)
        return -1;
    return d->source_read_cb(d);
}

/* Reads one header byte into the running header CRC; false at the end of input. */
bool headerByte(uzlib_uncomp *d, uLong *crc, unsigned char *out)
{
    int c = getByte(d);
    if (c < 0)
        return false;
    *out = static_cast<unsigned char>(c);
    *crc = crc32(*crc, out, 1);
    return true;
}

bool skipHeaderBytes(uzlib_uncomp *d, uLong *crc, unsigned n)
{
    unsigned char c;
    for (unsigned i = 0; i < n; i++) {
        if (!headerByte(d, crc, &c))
            return false;
    }
    return true;
}

bool skipHeaderText(uzlib_uncomp *d, uLong *crc)
{
    unsigned char c;
    do {
        if (!headerByte(d, crc, &c))
            return false;
    } while (c != 0);
    return true;
}

/* Reads the 8-byte trailer and compares it with what was inflated. */
int checkTrailer(uzlib_uncomp *d)
{
    unsigned char t[8];
    for (unsigned char &b : t) {
        int c = getByte(d);
        if (c < 0)
            return TINF_DATA_ERROR;
        b = static_cast<unsigned char>(c);
    }
    uint32_t crc = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<uint32_t>(t[3]) << 24);
    uint32_t isize = t[4] | (t[5] << 8) | (t[6] << 16) | (static_cast<uint32_t>(t[7]) << 24);
    if (crc != d->checksum || isize != d->member_size)
        return TINF_CHKSUM_ERROR;
    return TINF_DONE;
}

} // namespace

extern "C" void uzlib_init(void)
{
}

extern "C" int uzlib_uncompress_init(struct uzlib_uncomp *d, void *dict, unsigned int dictLen)
{
    d->dict = static_cast<unsigned char *>(dict);
    d->dict_size = dictLen;
    d->checksum = static_cast<uint32_t>(crc32(0, nullptr, 0));
    d->member_size = 0;
    auto *inf = static_cast<Inflater *>(d->inflater);
    if (inf != nullptr)
        return inflateReset(&inf->zs) == Z_OK ? TINF_OK : TINF_MEM_ERROR;
    inf = static_cast<Inflater *>(calloc(1, sizeof(Inflater)));
    if (inf == nullptr)
        return TINF_MEM_ERROR;
    d->inflater = inf;
    inf->zs.zalloc = windowAlloc;
    inf->zs.zfree = windowFree;
    inf->zs.opaque = d;
    if (inflateInit2(&inf->zs, kRawWindowBits) != Z_OK) {
        free(inf);
        d->inflater = nullptr;
        return TINF_MEM_ERROR;
    }
    return TINF_OK;
}

extern "C" void uzlib_uncompress_end(struct uzlib_uncomp *d)
{
    auto *inf = static_cast<Inflater *>(d->inflater);
    if (inf == nullptr)
        return;
    inflateEnd(&inf->zs);
    free(inf);
    d->inflater = nullptr;
}

extern "C" int uzlib_gzip_parse_header(struct uzlib_uncomp *d)
{
    uLong crc = crc32(0, nullptr, 0);
    unsigned char h[10];
    for (unsigned char &b : h) {
        if (!headerByte(d, &crc, &b))
            return TINF_DATA_ERROR;
    }
    if (h[0] != kGzipId1 || h[1] != kGzipId2 || h[2] != kMethodDeflate || (h[3] & kFlagsReserved) != 0)
        return TINF_DATA_ERROR;
    unsigned char flags = h[3];
    if (flags & kFlagExtra) {
        unsigned char lo, hi;
        if (!headerByte(d, &crc, &lo) || !headerByte(d, &crc, &hi))
            return TINF_DATA_ERROR;
        if (!skipHeaderBytes(d, &crc, lo | (hi << 8)))
            return TINF_DATA_ERROR;
    }
    if ((flags & kFlagName) && !skipHeaderText(d, &crc))
        return TINF_DATA_ERROR;
    if ((flags & kFlagComment) && !skipHeaderText(d, &crc))
        return TINF_DATA_ERROR;
    if (flags & kFlagHcrc) {
        uLong expect = crc & 0xffff;
        int lo = getByte(d);
        int hi = getByte(d);
        if (lo < 0 || hi < 0 || static_cast<uLong>(lo | (hi << 8)) != expect)
            return TINF_DATA_ERROR;
    }
    return TINF_OK;
}

extern "C" int uzlib_source_eof(struct uzlib_uncomp *d)
{
    int c = getByte(d);
    if (c < 0)
        return 1;
    d->source--; /* the byte stays in the buffer, just before source */
    return 0;
}

extern "C" int uzlib_uncompress_chksum(struct uzlib_uncomp *d)
{
    auto *inf = static_cast<Inflater *>(d->inflater);
    if (inf == nullptr)
        return TINF_DATA_ERROR;
    z_stream &zs = inf->zs;
    unsigned char pending; /* a byte handed back by the refill callback */
    while (d->dest < d->dest_limit) {
        if (d->source >= d->source_limit) {
            int c = getByte(d);
            if (c < 0)
                return TINF_DATA_ERROR; /* input ended inside the member */
            pending = static_cast<unsigned char>(c);
            zs.next_in = &pending;
            zs.avail_in = 1;
        } else {
            zs.next_in = const_cast<Bytef *>(d->source);
            zs.avail_in = static_cast<uInt>(d->source_limit - d->source);
        }
        const unsigned char *inStart = zs.next_in;
        zs.next_out = d->dest;
        zs.avail_out = static_cast<uInt>(d->dest_limit - d->dest);
        int r = inflate(&zs, Z_NO_FLUSH);
        size_t produced = zs.next_out - d->dest;
        d->checksum = static_cast<uint32_t>(crc32(d->checksum, d->dest, static_cast<uInt>(produced)));
        d->member_size += static_cast<uint32_t>(produced);
        d->dest += produced;
        if (inStart != &pending) {
            d->source = zs.next_in;
        } else if (zs.avail_in != 0) {
            d->source--; /* the pending byte was not taken: it is still just before source */
        }
        if (r == Z_STREAM_END)
            return checkTrailer(d);
        if (r != Z_OK && r != Z_BUF_ERROR)
            return TINF_DATA_ERROR;
    }
    return TINF_OK;
}
