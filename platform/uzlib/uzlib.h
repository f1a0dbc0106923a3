/* uzlib.h - the small inflate interface the gzip reader uses, implemented on zlib's raw inflate.
 *
 * Input comes from [source, source_limit); when that runs out, source_read_cb is called, which refills
 * the input, returns its first byte and leaves source just past it (or returns -1 at the end of
 * input). Output goes to [dest, dest_limit). zlib stays private to the implementation.
 */
#ifndef UZLIB_H
#define UZLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TINF_OK 0
#define TINF_DONE 1
#define TINF_DATA_ERROR (-3)
#define TINF_CHKSUM_ERROR (-4)
#define TINF_MEM_ERROR (-5)

struct uzlib_uncomp {
    const unsigned char *source;
    const unsigned char *source_limit;
    int (*source_read_cb)(struct uzlib_uncomp *uncomp);

    unsigned char *dest_start;
    unsigned char *dest;
    unsigned char *dest_limit;

    uint32_t checksum;      /* CRC-32 of the current member's output so far */
    uint32_t member_size;   /* the current member's output length modulo 2^32 */
    unsigned char *dict;    /* history window handed to the inflater */
    unsigned int dict_size;
    void *inflater;         /* private inflater state */
};

/* Once per process or stream; nothing to set up for zlib. */
void uzlib_init(void);
/* Prepares (or resets, for the next gzip member) the inflater with the given window. TINF_OK or
 * TINF_MEM_ERROR. */
int uzlib_uncompress_init(struct uzlib_uncomp *d, void *dict, unsigned int dictLen);
/* Reads and checks one gzip member header (RFC 1952, with FEXTRA, FNAME, FCOMMENT and FHCRC).
 * TINF_OK when valid, TINF_DATA_ERROR otherwise. */
int uzlib_gzip_parse_header(struct uzlib_uncomp *d);
/* Inflates until dest reaches dest_limit (TINF_OK) or the member ends and its trailer's CRC-32 and
 * ISIZE match (TINF_DONE). Damaged or truncated data gives TINF_DATA_ERROR, a trailer mismatch
 * TINF_CHKSUM_ERROR. */
int uzlib_uncompress_chksum(struct uzlib_uncomp *d);
/* 1 when no input remains (the next refill reports the end), 0 otherwise. */
int uzlib_source_eof(struct uzlib_uncomp *d);
/* Frees the inflater state. */
void uzlib_uncompress_end(struct uzlib_uncomp *d);

#ifdef __cplusplus
}
#endif

#endif /* UZLIB_H */
