/* qlEnv.cpp - the global environment: the process environment of the host. */
#include "quilmar.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Copies an environment variable's value into the caller's buffer whole or not at all, reporting
// its length even when it does not fit.
extern "C" errno_t getgenv_s(size_t *len, char *buf, rsize_t bufsz, const char *name)
{
    if (len != nullptr)
        *len = 0;
    if (name == nullptr || (buf == nullptr && bufsz != 0))
        return EINVAL;
    if (bufsz > 0)
        buf[0] = '\0';
    const char *value = getenv(name);
    if (value == nullptr)
        return ENOENT;
    size_t n = strlen(value);
    if (len != nullptr)
        *len = n;
    // A 4-character value needs bufsz 5 for its terminator; size 0 always stops here, so a null
    // buf is never copied to.
    if (n >= bufsz)
        return ERANGE;
    memcpy(buf, value, n + 1);
    return 0;
}
