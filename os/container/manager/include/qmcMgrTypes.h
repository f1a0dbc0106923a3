/* qmcMgrTypes.h - result types of libpondel's interface and the calls that read and set the
 * calling task's error number (the thread's errno). The definitions are the target's own, so this
 * header and the target's headers can be included together. */
#ifndef QMC_MGR_TYPES_H
#define QMC_MGR_TYPES_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int STATUS;
typedef int BOOL;

#ifndef OK
#define OK 0
#endif
#ifndef ERROR
#define ERROR (-1)
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

void errnoSet(int errorValue);
int errnoGet(void);

#ifdef __cplusplus
}
#endif

#endif /* QMC_MGR_TYPES_H */
