/* gzlib.h - streaming gzip file reader.
 *
 * Inflates a gzip file (RFC 1952, one or more members) into caller buffers with a fixed amount of
 * memory. Every member's CRC-32 and ISIZE are checked; damage is reported as -1 by ugzread.
 */
#ifndef QMC_GZLIB_H
#define QMC_GZLIB_H

#include <stddef.h>

#include "uzlib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GZ_INBUF_SIZE 4096
#define GZ_DICT_SIZE 32768

struct gzFile_s {
    struct uzlib_uncomp d; /* first: the refill callback reaches the rest through it */
    int fd;
    size_t outOffset;      /* bytes delivered so far */
    unsigned char *source; /* GZ_INBUF_SIZE input buffer */
    size_t slen;           /* bytes of the file not yet read into source */
    size_t outlen;         /* ISIZE of the file's last member (the uncompressed size modulo 2^32) */
    unsigned char *dict;   /* GZ_DICT_SIZE history window */
    size_t dictLen;
    int state;             /* 0 inflating, 1 at the end, -1 damaged */
};
typedef struct gzFile_s *gzFile;

gzFile ugzopen(const char *path, const char *mode);
/* Bytes delivered (0 at the end), -1 for bad arguments or damaged data. */
int ugzread(gzFile file, void *buf, unsigned len);
int ugzclose(gzFile file);

#ifdef __cplusplus
}
#endif

#endif /* QMC_GZLIB_H */
