/* qmcUtil.h - the runtime's small exported utilities: error printer, signal and status names,
 * hex text, recursive delete and the layer unpacker entry. */
#ifndef QMC_UTIL_H
#define QMC_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "qmcRuntime.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmcUtilError {
    int errCode;
    const char *errMsg;
} QMC_UTIL_ERROR;

#define QMC_UTIL_ERROR_COUNT 38
extern const QMC_UTIL_ERROR qmcUtilErrorMap[QMC_UTIL_ERROR_COUNT];

typedef struct signalMap {
    int signo;
    const char *sigstr; /* without the "SIG" prefix */
} SIGNALMAP;

#define QMC_SIGNAL_COUNT 42
extern const SIGNALMAP signalList[QMC_SIGNAL_COUNT];

#define QMC_STATE_COUNT 5
extern const char *const qmcStateString[QMC_STATE_COUNT];

void qmcUtilShowErr(int errCode);
int qmcUtilSignalNo(const char *name);
const char *qmcUtilStateIdToString(int status);
STATUS qmcUtilBinToHex(char *out, size_t outSize, const uint8_t *in, size_t inLen);
STATUS qmcUtilXdelete(const char *path);
STATUS qmcUtilUntar(const char *archive, const char *targetDir);
/* Prints prompt, reads one line from standard input with terminal echo off (at most bufSize - 1
 * characters), drops one trailing '\n' or else '\r'. ERROR when the terminal options cannot be read
 * or set, or at the end of input. */
STATUS qmcUtilCredGetFromStdin(char *buf, size_t bufSize, const char *prompt);

#ifdef __cplusplus
}
#endif

#endif /* QMC_UTIL_H */
