/* Message helpers of the container manager: progress lines go to standard output and error lines to
 * standard error, both only while _qmcMgrVerboseFlag is nonzero. Inline so that every module, kernel
 * build included, has them without another dependency. */
#ifndef QMC_MGR_PRINT_H
#define QMC_MGR_PRINT_H

#include <stdarg.h>
#include <stdio.h>

#include "qmcMgrLib.h"

#include "quilmar.h"
static inline void qmcMgrErr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static inline void qmcMgrOut(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static inline void qmcMgrErr(const char *fmt, ...)
{
    if (!_qmcMgrVerboseFlag)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

static inline void qmcMgrOut(const char *fmt, ...)
{
    if (!_qmcMgrVerboseFlag)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
}

#endif
