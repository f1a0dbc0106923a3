/* qlSpawn.cpp - starting processes with the target's spawn attributes. */
#include "quilmar.h"

#include <cerrno>
#include <cstring>

#include <sys/wait.h>

namespace {

int fail(int err)
{
    errnoSet(err);
    return err;
}

} // namespace

extern "C" int qlPosixSpawnattrInit(qlPosixSpawnattr_t *attr)
{
    if (attr == nullptr)
        return fail(EINVAL);
    memset(attr, 0, sizeof *attr);
    return 0;
}

extern "C" int qlPosixSpawnattrDestroy(qlPosixSpawnattr_t *attr)
{
    return attr == nullptr ? fail(EINVAL) : 0;
}

extern "C" int qlPosixSpawnattrSetpriority(qlPosixSpawnattr_t *, int)
{
    return fail(QMC_ENOTSUP);
}

extern "C" int qlPosixSpawnattrSetustacksize(qlPosixSpawnattr_t *, size_t)
{
    return fail(QMC_ENOTSUP);
}

extern "C" int qlPosixSpawnattrSetoptions(qlPosixSpawnattr_t *, int)
{
    return fail(QMC_ENOTSUP);
}

extern "C" int qlPosixSpawnattrSettaskoptions(qlPosixSpawnattr_t *, int)
{
    return fail(QMC_ENOTSUP);
}

extern "C" int qlPosixSpawnattrSetns(qlPosixSpawnattr_t *, int)
{
    return fail(QMC_ENOTSUP);
}

extern "C" int qlPosixSpawnattrSetcwd(qlPosixSpawnattr_t *, const char *)
{
    return fail(QMC_ENOTSUP);
}

extern "C" int qlPosixSpawnattrSetflags(qlPosixSpawnattr_t *, short)
{
    return fail(QMC_ENOTSUP);
}

extern "C" int qlPosixSpawn(pid_t *, const char *, const qlPosixSpawnattr_t *, char *const[], char *const[])
{
    return fail(QMC_ENOTSUP);
}

extern "C" pid_t qlWaitpid(pid_t pid, int *status, int options)
{
    pid_t r;
    do {
        r = waitpid(pid, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}
