/* qmcMgrUtil: the texts of the manager's error numbers (module 0xe0 and the plain 12). */
#ifndef QMC_MGR_UTIL_H
#define QMC_MGR_UTIL_H

#include "qmcMgrLib.h"

#include "quilmar.h"
#ifdef __cplusplus
extern "C" {
#endif

typedef struct QmcMgrUtilErrorSt {
    int errCode;
    const char *errMsg;
} QMC_MGR_UTIL_ERROR;

extern const QMC_MGR_UTIL_ERROR qmcMgrUtilErrorTable[];
extern const size_t qmcMgrUtilErrorTableSize;

#ifdef __cplusplus
}
#endif

#endif
