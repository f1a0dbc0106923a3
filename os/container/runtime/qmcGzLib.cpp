/* qmcGzLib.cpp - a gzip file as a read source of the tar extractor. */
#include "qmcGzLib.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

// Lets the tar extractor pull inflated bytes from a gzip file: the archive carries its own read
// callback and remembers damage, which the caller must query after reading and before deleting it.
extern "C" size_t qmcGzRead(void *handle, void *buf, size_t max)
{
    auto *gz = static_cast<GZ_ARCHIVE *>(handle);
    if (gz == nullptr || buf == nullptr || max == 0)
        return 0;
    unsigned len = max > UINT_MAX ? UINT_MAX : static_cast<unsigned>(max);
    int n = ugzread(gz->file, buf, len);
    // Damage returns 0 just like a normal end, so only this flag tells them apart.
    if (n < 0) {
        gz->damaged = 1;
        return 0;
    }
    return static_cast<size_t>(n);
}

extern "C" GZ_ARCHIVE *qmcGzArchiveCreate(const char *path)
{
    if (path == nullptr) {
        errnoSet(EINVAL);
        return nullptr;
    }
    // Zeroed memory makes the archive start out undamaged.
    auto *gz = static_cast<GZ_ARCHIVE *>(calloc(1, sizeof(GZ_ARCHIVE)));
    if (gz == nullptr) {
        errnoSet(ENOMEM);
        return nullptr;
    }
    gz->tc.read = qmcGzRead;
    gz->file = ugzopen(path, "rb");
    if (gz->file == nullptr) {
        free(gz);
        return nullptr;
    }
    return gz;
}

extern "C" BOOL qmcGzArchiveDamaged(const GZ_ARCHIVE *archive)
{
    return archive != nullptr && archive->damaged;
}

extern "C" void qmcGzArchiveDelete(GZ_ARCHIVE *archive)
{
    if (archive == nullptr)
        return;
    // Creation never returns an archive without an open file, so no check is needed here.
    ugzclose(archive->file);
    free(archive);
}
