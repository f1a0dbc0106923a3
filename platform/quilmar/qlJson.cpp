/* qlJson.cpp - JSON files: load a bounded regular file, dump a tree with exact permissions. */
#include "qlBoundary.h"
#include "qlGuard.h"
#include "quilmar.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool readAll(int fd, std::string &out, size_t size)
{
    out.resize(size);
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, out.data() + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return true;
}

} // namespace

extern "C" cJSON *cJSON_load_from_file(const char *path)
try {
    if (path == nullptr) {
        errnoSet(EINVAL);
        return nullptr;
    }
    /* Non-blocking so that a FIFO cannot hang the caller; only regular files are read. */
    QlFd f(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!f.valid())
        return nullptr;
    struct stat st;
    if (fstat(f.get(), &st) != 0)
        return nullptr;
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(QL_JSON_FILE_MAX)) {
        errnoSet(S_ISREG(st.st_mode) ? EFBIG : EINVAL);
        return nullptr;
    }
    std::string text;
    readAll(f.get(), text, static_cast<size_t>(st.st_size));
    cJSON *json = cJSON_ParseWithLength(text.data(), text.size());
    if (json == nullptr)
        errnoSet(QMC_EBADMSG);
    return json;
} catch (...) {
    return qlFailFromException<cJSON *>(nullptr);
}

extern "C" int cJSON_dump_to_file(const cJSON *json, const char *path, mode_t mode)
{
    if (json == nullptr || path == nullptr) {
        errnoSet(EINVAL);
        return -1;
    }
    QlOwner<char, cJSON_free> text(cJSON_Print(json));
    if (!text) {
        errnoSet(ENOMEM);
        return -1;
    }
    size_t len = strlen(text.get());
    QlFd fd(qlOpen(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
    if (!fd.valid() || !qlWriteAll(fd.get(), text.get(), len))
        return -1;
    /* A failed close can be a failed write (NFS, quota): it fails the dump. */
    return close(fd.release()) == 0 ? static_cast<int>(len) : -1;
}
