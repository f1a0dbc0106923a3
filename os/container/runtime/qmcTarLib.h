/* qmcTarLib.h - tar extractor for image layers, plain or gzip-compressed.
 *
 * Reads the archive record by record, checks every header, and creates directories and regular files
 * with their permission bits and modification times strictly beneath the target directory. Symbolic
 * links, hard links, devices and FIFOs are skipped. Long names (ustar prefix, GNU long names, pax
 * "path") are honoured; sizes are 64-bit (octal or base-256).
 */
#ifndef QMC_TAR_LIB_H
#define QMC_TAR_LIB_H

#include <stddef.h>
#include <stdint.h>

#include "qmcRuntime.h"

#include "quilmar.h"
#ifdef __cplusplus
extern "C" {
#endif

#define MT_BLOCK_SIZE 512
#define MT_DEFAULT_BFACTOR 20
#define MT_MAX_BFACTOR 4096 /* 2 MiB records */
/* The extractor's path buffer: a member path must leave room for its terminating NUL. */
#define QMC_TAR_PATH_MAX 1024
/* The blocks per record image layers are extracted with. */
#define QMC_LAYER_BFACTOR 200
/* The mode of a directory no member describes, the parent of one that is described (as tar makes it). */
#define QMC_IMPLIED_DIR_MODE 0755

/* OCI whiteout names: ".wh.<name>" hides that name of lower layers, the opaque marker everything they
 * hold in its directory; an overlay file system knows an opaque directory by the attribute. */
#define QMC_WHITEOUT_PREFIX ".wh."
#define QMC_OPAQUE_MARKER ".wh..wh..opq"
#define QMC_OVERLAY_OPAQUE_XATTR "trusted.overlay.opaque"

/* A decompressing read source: read(handle, buffer, max) gives the bytes delivered, 0 at the end. The
 * handle passed is the source itself, so a source record begins with this member. */
typedef struct tarCompress {
    size_t (*read)(void *handle, void *buf, size_t max);
} TAR_COMPRESS;

/* What to do with OCI whiteout entries (".wh.<name>", ".wh..wh..opq"). */
typedef enum {
    QMC_TAR_WHITEOUT_NONE = 0,    /* extract them as the plain (empty) files they are */
    QMC_TAR_WHITEOUT_APPLY = 1,   /* delete what they name from earlier layers in the same tree */
    QMC_TAR_WHITEOUT_OVERLAY = 2, /* turn them into overlay whiteouts and opaque directories */
    QMC_TAR_WHITEOUT_REPORT = 3   /* hand them to whiteoutCb; nothing is made for them */
} QMC_TAR_WHITEOUT;

/* Receives every byte of the uncompressed archive stream, in order, to its end. */
typedef void (*QMC_TAR_STREAM_CB)(void *ctx, const void *data, size_t len);

/* Receives a directory member's path relative to the target, its permission bits and time. */
typedef void (*QMC_TAR_DIR_CB)(void *ctx, const char *rel, unsigned mode, int64_t mtime);

/* Receives the path of a whiteout member relative to the target ("a/.wh.b", "a/.wh..wh..opq"). */
typedef void (*QMC_TAR_WHITEOUT_CB)(void *ctx, const char *rel);

typedef struct qmcTarOptions {
    QMC_TAR_WHITEOUT whiteout;
    QMC_TAR_STREAM_CB streamCb; /* may be NULL */
    void *streamCtx;
    int makeParents;            /* create missing parent directories of a member (mode 0755) */
    QMC_TAR_DIR_CB dirCb;       /* when set, directory modes and times are handed here, not set */
    QMC_TAR_WHITEOUT_CB whiteoutCb; /* for QMC_TAR_WHITEOUT_REPORT */
    int endAtEof;               /* the stream may end after the last member's data, without padding
                                   or end block (for streams checked against a digest) */
    void *cbCtx;                /* passed to dirCb and whiteoutCb */
    int strict;                 /* the target must get exactly the archive's tree: a member that
                                   cannot be made fails the extraction with the error of the call
                                   that failed, and one whose path from the target ("/" + path)
                                   does not fit QMC_TAR_PATH_MAX fails it with 26, wherever the
                                   target lies. Otherwise such members are skipped and the path
                                   limit counts the target's own path too. Member types that are
                                   never extracted (links, devices, FIFOs) are skipped either way. */
} QMC_TAR_OPTIONS;

/* Extracts archive into the existing directory targetDir. bFactor is the blocks per record (0: 20,
 * at most MT_MAX_BFACTOR); verbose is not used. */
STATUS qmcTarExtract(const char *archive, const char *targetDir, int bFactor, int verbose);

/* As qmcTarExtract, with whiteout handling and a view of the uncompressed stream (opts may be NULL). */
STATUS qmcTarExtractWith(const char *archive, const char *targetDir, int bFactor,
                         const QMC_TAR_OPTIONS *opts);

#ifdef __cplusplus
}
#endif

#endif /* QMC_TAR_LIB_H */
