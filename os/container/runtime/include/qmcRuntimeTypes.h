/* qmcRuntimeTypes.h - result types of libtessor's interface and the calls that read and set the
 * calling task's error number (the thread's errno). The definitions are the target's own, so this
 * header and the target's headers can be included together. */
#ifndef QMC_RUNTIME_TYPES_H
#define QMC_RUNTIME_TYPES_H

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

/* The target's error numbers that differ from Linux. */
#define QMC_ENAMETOOLONG 26
#define QMC_ENOTSUP 35
#define QMC_EBADMSG 77

void errnoSet(int errorValue);
int errnoGet(void);

#ifdef __cplusplus
}
#endif

#endif /* QMC_RUNTIME_TYPES_H */
