/* qlNamespace.cpp - namespaces: a mount and pid namespace kept alive by a holder process. */
#include "quilmar.h"

namespace {

int notSupported()
{
    errnoSet(QMC_ENOTSUP);
    return ERROR;
}

} // namespace

extern "C" int qmnsCreate(int)
{
    return notSupported();
}

extern "C" STATUS qmnsRootfsCreate(int, const char *, const char *)
{
    return notSupported();
}

extern "C" STATUS qmnsRootfsDestroy(int, const char *, const char *)
{
    return notSupported();
}

extern "C" STATUS qmnsMount(int, const char *, const char *, const char *, const char *, const char *const[])
{
    return notSupported();
}

extern "C" STATUS qmnsUmount(int, const char *, const char *, const char *, const char *, const char *const[])
{
    return notSupported();
}

extern "C" STATUS qmnsDelete(int)
{
    return notSupported();
}

extern "C" STATUS qmnsKill(int, int)
{
    return notSupported();
}

extern "C" STATUS qmnsInUse(int, BOOL *)
{
    return notSupported();
}

extern "C" STATUS qmnsPidIn(int, pid_t, BOOL *)
{
    return notSupported();
}

extern "C" STATUS qmnsPidKill(int, pid_t, int)
{
    return notSupported();
}
