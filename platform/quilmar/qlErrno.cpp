/* qlErrno.cpp - the task error number and error texts.
 *
 * The task's error number is the thread's errno. The target numbers some conditions differently from
 * Linux; those numbers get the target's own texts, every other number the host's text.
 */
#include "quilmar.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct TargetText {
    int number;
    const char *text;
};

constexpr TargetText kTargetTexts[] = {
    {QMC_ENAMETOOLONG, "File name too long"},
    {QMC_ENOTSUP, "Operation not supported"},
    {QMC_EBADMSG, "Bad message"},
};

const char *targetText(int number)
{
    for (const TargetText &t : kTargetTexts) {
        if (t.number == number)
            return t.text;
    }
    return nullptr;
}

} // namespace

extern "C" void errnoSet(int errorValue)
{
    errno = errorValue;
}

extern "C" int errnoGet(void)
{
    return errno;
}

extern "C" errno_t strerror_s(char *buf, rsize_t bufsz, errno_t errnum)
{
    if (buf == nullptr || bufsz == 0)
        return EINVAL;
    char fallback[64];
    const char *text = targetText(errnum);
    if (text == nullptr)
        text = strerrordesc_np(errnum);
    if (text == nullptr) {
        snprintf(fallback, sizeof fallback, "Unknown error %d", errnum);
        text = fallback;
    }
    return strendcpy(buf, text, buf + bufsz) == buf + bufsz ? ERANGE : 0;
}
