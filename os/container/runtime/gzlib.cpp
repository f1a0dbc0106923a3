/* gzlib.cpp - streaming gzip file reader.
 *
 * One open stream holds its state, a 4 KiB input buffer and a 32 KiB window; output goes straight
 * into the caller's buffer. Members are inflated to their ends and their trailers checked, several
 * members follow one another, and any damage (bad data, CRC-32 or ISIZE mismatch, a truncated file,
 * bytes after the last member that are not a member) makes the read fail rather than end quietly.
 */
#include "gzlib.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlGuard.h"
#include "quilmar.h"

namespace {

constexpr size_t kIsizeBytes = 4;
constexpr int kStreamActive = 0;
constexpr int kStreamEnd = 1;
constexpr int kStreamDamaged = -1;

ssize_t readFull(int fd, unsigned char *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

/* Refill: the next part of the file into the input buffer; its first byte, or -1 at the end. */
int ugzreadCallback(struct uzlib_uncomp *d)
{
    gzFile f = reinterpret_cast<gzFile>(d); /* d is the first member */
    if (f->slen == 0)
        return -1;
    size_t want = f->slen < GZ_INBUF_SIZE ? f->slen : GZ_INBUF_SIZE;
    ssize_t n = readFull(f->fd, f->source, want);
    if (n <= 0)
        return -1;
    f->slen -= static_cast<size_t>(n);
    d->source = f->source + 1;
    d->source_limit = f->source + n;
    return f->source[0];
}

bool readIsize(gzFile f, off_t size)
{
    unsigned char t[kIsizeBytes];
    if (pread(f->fd, t, sizeof t, size - static_cast<off_t>(kIsizeBytes)) != static_cast<ssize_t>(sizeof t))
        return false;
    f->outlen = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<size_t>(t[3]) << 24);
    return true;
}

} // namespace

extern "C" gzFile ugzopen(const char *path, const char *mode)
{
    if (path == nullptr || mode == nullptr) {
        errnoSet(EINVAL);
        return nullptr;
    }
    uzlib_init();
    auto *f = static_cast<gzFile>(calloc(1, sizeof(struct gzFile_s)));
    if (f == nullptr) {
        errnoSet(ENOMEM);
        return nullptr;
    }
    /* Non-blocking open so a FIFO cannot hang us; only regular files are read. */
    f->fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    bool ok = f->fd >= 0 && fstat(f->fd, &st) == 0;
    if (ok && (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kIsizeBytes))) {
        errnoSet(EINVAL);
        ok = false;
    }
    if (ok) {
        f->slen = static_cast<size_t>(st.st_size);
        f->source = static_cast<unsigned char *>(malloc(GZ_INBUF_SIZE));
        f->dict = static_cast<unsigned char *>(malloc(GZ_DICT_SIZE));
        ok = f->source != nullptr && f->dict != nullptr && readIsize(f, st.st_size) &&
             uzlib_uncompress_init(&f->d, f->dict, GZ_DICT_SIZE) == TINF_OK;
    }
    if (ok) {
        f->d.source = f->source;
        f->d.source_limit = f->source;
        f->d.source_read_cb = ugzreadCallback;
        ok = uzlib_gzip_parse_header(&f->d) == TINF_OK;
        if (!ok)
            errnoSet(QMC_EBADMSG);
    }
    if (!ok) {
        QlErrnoKeep keep;
        ugzclose(f);
        return nullptr;
    }
    f->outOffset = 0;
    f->state = kStreamActive;
    return f;
}

/* After a member ended: the stream ends with the input, or the next member begins. */
static int ugzNextMember(gzFile f)
{
    if (uzlib_source_eof(&f->d))
        return kStreamEnd;
    if (uzlib_gzip_parse_header(&f->d) != TINF_OK)
        return kStreamDamaged;
    if (uzlib_uncompress_init(&f->d, f->dict, GZ_DICT_SIZE) != TINF_OK)
        return kStreamDamaged;
    return kStreamActive;
}

extern "C" int ugzread(gzFile f, void *buf, unsigned len)
{
    if (f == nullptr || buf == nullptr || len == 0) {
        errnoSet(EINVAL);
        return -1;
    }
    if (len > INT_MAX)
        len = INT_MAX;
    auto *out = static_cast<unsigned char *>(buf);
    size_t produced = 0;
    while (f->state == kStreamActive && produced < len) {
        f->d.dest_start = out;
        f->d.dest = out + produced;
        f->d.dest_limit = out + len;
        int r = uzlib_uncompress_chksum(&f->d);
        produced = static_cast<size_t>(f->d.dest - out);
        if (r == TINF_DONE)
            f->state = ugzNextMember(f);
        else if (r != TINF_OK)
            f->state = kStreamDamaged;
    }
    if (f->state == kStreamDamaged) {
        errnoSet(QMC_EBADMSG);
        return -1;
    }
    f->outOffset += produced;
    return static_cast<int>(produced);
}

extern "C" int ugzclose(gzFile f)
{
    if (f == nullptr)
        return -1;
    if (f->fd >= 0)
        close(f->fd);
    uzlib_uncompress_end(&f->d);
    free(f->source);
    free(f->dict);
    free(f);
    return 0;
}
