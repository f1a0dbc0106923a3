/* qmcGzLib.h - a gzip file as a read source of the tar extractor. */
#ifndef QMC_GZ_LIB_H
#define QMC_GZ_LIB_H

#include <stddef.h>

#include "gzlib.h"
#include "qmcTarLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gzArchive {
    TAR_COMPRESS tc; /* first: the extractor calls tc.read with the archive itself */
    gzFile file;
    int damaged;     /* set when a read met damaged data */
} GZ_ARCHIVE;

/* NULL for a NULL name, no memory, or a file that is not gzip. */
GZ_ARCHIVE *qmcGzArchiveCreate(const char *path);
/* The archive's read: bytes delivered, 0 at the end or on damage (then qmcGzArchiveDamaged is TRUE). */
size_t qmcGzRead(void *handle, void *buf, size_t max);
BOOL qmcGzArchiveDamaged(const GZ_ARCHIVE *archive);
void qmcGzArchiveDelete(GZ_ARCHIVE *archive);

#ifdef __cplusplus
}
#endif

#endif /* QMC_GZ_LIB_H */
