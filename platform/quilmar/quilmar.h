/* quilmar.h - the target OS services the container libraries call, on Linux.
 *
 * Result conventions, the task error number and the target's own error numbers, bounded strings,
 * the global environment, files and directory trees, the overlay device, terminal options, JSON
 * files, namespaces and process spawning. Calls whose target name clashes with libc carry the prefix
 * "ql" (qlOpen, qlIoctl, qlStrlcpy, qlPosixSpawn); the rest keep the target's names. Everything is
 * callable from C.
 */
#ifndef QUILMAR_H
#define QUILMAR_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ---------------------------------------------------------------------------------- */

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

/* ---- Task error number ------------------------------------------------------------------------ */

/* The target's numbers that differ from Linux. All other small numbers (1 EPERM, 3 ESRCH, 12 ENOMEM,
 * 16 EBUSY, 17 EEXIST, 19 ENODEV, 20 ENOTDIR, 21 EISDIR, 22 EINVAL, 28 ENOSPC, 30 EROFS) are the
 * same on both. */
#define QMC_ENAMETOOLONG 26
#define QMC_ENOTSUP 35
#define QMC_EBADMSG 77

void errnoSet(int errorValue);
int errnoGet(void);

/* ---- Bounded text ----------------------------------------------------------------------------- */

typedef int errno_t;
typedef size_t rsize_t;
#ifndef RSIZE_MAX
#define RSIZE_MAX (SIZE_MAX >> 1) /* larger sizes are taken for negative numbers gone wrong */
#endif

/* Copies src to dst, never writing at or past end (one past the buffer's last byte). Returns the
 * new text end (the terminating NUL), or end when src did not fit; the text is then cut and
 * terminated at end[-1]. */
char *strendcpy(char *dst, const char *src, char *end);

/* Appends part to the text that starts at path, with exactly one '/' between them ('/' and '\\'
 * count as separators at the junction). An empty path takes part unchanged. Returns the new text
 * end, or end on overflow (cut and terminated as by strendcpy). */
char *pathAppend(char *path, const char *part, char *end);

/* Copies at most size - 1 bytes and terminates; returns strlen(src). */
size_t qlStrlcpy(char *dst, const char *src, size_t size);

/* The bounds-checked calls. On a constraint violation they return nonzero (22, or 34 for a
 * destination that is too small) and leave an empty text in dst where dst is usable. */
size_t strnlen_s(const char *s, size_t maxsize);
errno_t strncpy_s(char *dst, rsize_t dstmax, const char *src, rsize_t n);
errno_t strncat_s(char *dst, rsize_t dstmax, const char *src, rsize_t n);
errno_t memcpy_s(void *dst, rsize_t dstmax, const void *src, rsize_t n);
errno_t memset_s(void *dst, rsize_t dstmax, int c, rsize_t n);
int snprintf_s(char *dst, rsize_t dstmax, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int printf_s(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* sscanf whose %s, %c and %[ conversions take two arguments: the destination and, as rsize_t, the
 * number of characters it holds (a terminator included for %s and %[). A field that does not fit is a
 * matching failure: the destination gets an empty text (where it holds one character) and scanning
 * ends. Returns the number of items assigned, or EOF for a NULL text, format or destination, or when
 * the input ends before the first conversion. */
int sscanf_s(const char *buffer, const char *format, ...);
/* Text of an error number: the target's texts for its own numbers, the host's otherwise.
 * Returns 0, or 34 when the text was cut to fit. */
errno_t strerror_s(char *buf, rsize_t bufsz, errno_t errnum);

/* ---- Global environment ----------------------------------------------------------------------- */

/* Reads variable name into buf (bufsz bytes). *len receives the value's length (0 when unset).
 * Returns 0 when the value was copied; nonzero when unset or too long (buf then holds ""). */
errno_t getgenv_s(size_t *len, char *buf, rsize_t bufsz, const char *name);

/* ---- Files -------------------------------------------------------------------------------------- */

/* Mode bit that makes qlOpen with O_CREAT create a directory. */
#define QL_FSTAT_DIR 0x4000

/* open() with the target's rules: "/null" is the null device, "/overlay" and paths below it live
 * under the host's overlay root, O_CREAT with QL_FSTAT_DIR in mode makes a directory (opened
 * read-only), and created files and directories get exactly mode's permission bits, whatever the
 * umask. Returns a descriptor, or -1 with the reason in the error number. */
int qlOpen(const char *path, int flags, mode_t mode);
/* Closes a descriptor from qlOpen (forgetting any overlay device it names). */
int qlClose(int fd);

/* Creates path and its missing parents, each new directory with exactly mode. An existing directory
 * is accepted; an existing non-directory fails with 17 (or 20 for a parent). */
STATUS mkdirp(const char *path, mode_t mode);

/* Removes a file, link or whole directory tree, working by descriptor: links are removed, never
 * followed. Holds at most 33 descriptors and allocates nothing, whatever the tree's depth or width;
 * directories lacking their owner's read, write or search bit get them on the way. Returns OK when
 * nothing remains. */
STATUS xdeleteSilent(const char *path);

/* Removes the entry name (one component) of the open directory dirfd as xdeleteSilent does: a file
 * or link is unlinked, a directory is removed with everything in it. */
STATUS xdeleteAt(int dirfd, const char *name);

/* Reads /proc/<pid>/<name> into buf, at most size - 1 bytes, and ends the text with a NUL (an empty
 * text on failure, when size is not 0). The number of bytes read, or -1 with the error number set:
 * 2 when there is no such process, QMC_ENAMETOOLONG when the path does not fit 64 bytes, 22 without
 * a name or buffer. */
ssize_t qlProcRead(pid_t pid, const char *name, char *buf, size_t size);

/* ---- Ticks, mutex semaphores, task deletion safety --------------------------------------------- */

#define WAIT_FOREVER (-1)
#define NO_WAIT 0

/* Ticks per second of the clock that waits are counted in. */
int sysClkRateGet(void);

#define SEM_Q_PRIORITY 0x1
#define SEM_DELETE_SAFE 0x4
#define SEM_INVERSION_SAFE 0x8

typedef struct qlSemaphore *SEM_ID;

/* A recursive mutex; with SEM_DELETE_SAFE, holding it makes the holder safe from deletion. NULL
 * with the error number set when it cannot be made. */
SEM_ID semMCreate(int options);
/* Waits up to timeout ticks (NO_WAIT: not at all, WAIT_FOREVER: without limit). ERROR with EBUSY
 * when NO_WAIT finds it held, ETIMEDOUT when the wait expires, EINVAL for NULL. */
STATUS semTake(SEM_ID sem, int timeout);
/* ERROR with EPERM when the caller does not hold it. */
STATUS semGive(SEM_ID sem);
STATUS semDelete(SEM_ID sem);

/* Nested guards of the calling task against deletion (a per-thread count). */
STATUS taskSafe(void);
STATUS taskUnsafe(void);
/* How deep the calling task's guards are nested: deletion waits while this is above 0. */
int qlTaskSafeDepth(void);

/* ---- Named message queues ----------------------------------------------------------------------- */

#define OM_CREATE 0x10000000
#define OM_EXCL 0x20000000

typedef struct qlMsgQ *MSG_Q_ID;

/* Opens the queue name (mode 0), or creates it (OM_CREATE, with OM_EXCL failing if it exists; owner
 * read-write only, whatever the umask, when OM_EXCL made it). The depth is capped at the system's limit. options is not used. A handle, or NULL
 * with the error number set. */
MSG_Q_ID msgQOpen(const char *name, size_t maxMsgs, size_t maxMsgLength, int options, int mode);
/* Sends one message, waiting up to wait ticks for room (EAGAIN with NO_WAIT, ETIMEDOUT after a
 * wait). priority must be 0. Waits are measured on CLOCK_MONOTONIC. */
STATUS msgQSend(MSG_Q_ID q, const char *buf, size_t len, int wait, int priority);
/* Receives one message into buf (cut to maxLen) and gives its length, or -1 (EAGAIN with NO_WAIT,
 * ETIMEDOUT after a wait). */
ssize_t msgQReceive(MSG_Q_ID q, char *buf, size_t maxLen, int wait);
STATUS msgQClose(MSG_Q_ID q);
STATUS msgQUnlink(const char *name);

/* Linux additions. The serving mark tells a queue that some live process serves from one that its
 * server left behind: qlMsgQServe marks q as served by the caller until the caller closes it or ends
 * (ERROR with EBUSY when another process holds the mark); qlMsgQServed tells whether any process
 * holds the mark of the queue q names (FALSE for NULL). */
STATUS qlMsgQServe(MSG_Q_ID q);
BOOL qlMsgQServed(MSG_Q_ID q);
/* The user that created the queue q (the owner of its file in the queue file system). */
STATUS qlMsgQOwner(MSG_Q_ID q, uid_t *pOwner);
/* The owner of the queue q and its permission bits (mode & 07777); either pointer may be NULL. */
STATUS qlMsgQPerm(MSG_Q_ID q, uid_t *pOwner, mode_t *pMode);
/* TRUE when the queue q belongs to owner and no one else may open it (mode 0600); FALSE otherwise,
 * also when it cannot be examined (NULL included). */
BOOL qlMsgQPrivateTo(MSG_Q_ID q, uid_t owner);

/* ---- Signals ------------------------------------------------------------------------------------ */

/* The target's signal numbers (several differ from Linux). */
#define QL_SIGHUP 1
#define QL_SIGINT 2
#define QL_SIGQUIT 3
#define QL_SIGILL 4
#define QL_SIGTRAP 5
#define QL_SIGABRT 6
#define QL_SIGEMT 7
#define QL_SIGFPE 8
#define QL_SIGKILL 9
#define QL_SIGBUS 10
#define QL_SIGSEGV 11
#define QL_SIGFMT 12
#define QL_SIGPIPE 13
#define QL_SIGALRM 14
#define QL_SIGTERM 15
#define QL_SIGCNCL 16
#define QL_SIGSTOP 17
#define QL_SIGTSTP 18
#define QL_SIGCONT 19
#define QL_SIGCHLD 20
#define QL_SIGTTIN 21
#define QL_SIGTTOU 22
#define QL_SIGRES1 23
#define QL_SIGRES2 24
#define QL_SIGRES3 25
#define QL_SIGRES4 26
#define QL_SIGRES5 27
#define QL_SIGRES6 28
#define QL_SIGRES7 29
#define QL_SIGUSR1 30
#define QL_SIGUSR2 31
#define QL_SIGPOLL 32
#define QL_SIGPROF 33
#define QL_SIGSYS 34
#define QL_SIGURG 35
#define QL_SIGVTALRM 36
#define QL_SIGXCPU 37
#define QL_SIGXFSZ 38
#define QL_SIGEVTS 39
#define QL_SIGEVTD 40
#define QL_SIGRTMIN 48
#define QL_SIGRTMAX 63

/* The host's number for a target signal (0 stays 0); -1 for a signal the host does not have. */
int qlSignalToHost(int targetSignal);
/* Sends a target signal to a process. ERROR with EINVAL for a signal the host does not have. */
STATUS qlKill(pid_t pid, int targetSignal);

/* ---- Namespaces ------------------------------------------------------------------------------- */

/* A namespace is a Linux mount, pid and IPC namespace kept alive by a holder process (pid 1 inside).
 * Its id is the holder's process id, so any process of the host can name it; every call checks that
 * the id still names a holder run by root or by the caller's user. Mounts made in it are invisible
 * outside, and none of them brings devices or set-id programs. The holder ends, taking every process
 * and mount of the namespace with it, at qmnsDelete or when the process that created it exits. */
#define QL_NS_MOUNT 0x0001
#define QL_NS_PID 0x1000
#define QL_NS_DEFAULT (QL_NS_MOUNT | QL_NS_PID) /* 0x1001, the only combination supported */

/* Makes a namespace. flags must be QL_NS_DEFAULT (else QMC_ENOTSUP). Returns its id (> 1), or -1
 * with the error number set. */
int qmnsCreate(int flags);
/* Makes rootPath (a directory; "/overlay/..." paths are the overlay devices) the root that mounts and
 * spawned processes of the namespace use: the namespace pivots onto it and lets go of the host's
 * tree, so it then holds that root alone. containerId only names it in messages. A namespace gets
 * one root in its life (EBUSY for a second, also after qmnsRootfsDestroy). */
STATUS qmnsRootfsCreate(int nsId, const char *rootPath, const char *containerId);
/* Forgets the root made by qmnsRootfsCreate; rootPath must be the same (EINVAL otherwise). No
 * process is spawned into the namespace afterwards; the root and mounts still in place stay until
 * the namespace is deleted. */
STATUS qmnsRootfsDestroy(int nsId, const char *rootPath, const char *containerId);
/* Mounts source at destination inside the namespace's root (rootPath must be that root). The
 * destination is resolved inside the root (".." and symbolic links never leave it); a missing
 * destination directory is made. type and the NULL-terminated options follow the usual mount
 * conventions ("bind"/"rbind", "ro", "noexec", ..., the rest passed to the file system); "nosuid"
 * and "nodev" always hold. A bind source is a path of the caller's; paths in file system options
 * are resolved inside the root. */
STATUS qmnsMount(int nsId, const char *rootPath, const char *source, const char *destination,
                 const char *type, const char *const options[]);
/* Undoes the mount at destination inside the root (same arguments as qmnsMount; source, type and
 * options are not needed). EINVAL when nothing is mounted there. */
STATUS qmnsUmount(int nsId, const char *rootPath, const char *source, const char *destination,
                  const char *type, const char *const options[]);
/* Ends the holder, and with it every process and mount of the namespace, waiting up to 2 s for that.
 * ETIMEDOUT when something of the namespace may still use its mounts then (the namespace stays known,
 * and the delete can be repeated). */
STATUS qmnsDelete(int nsId);
/* The processes of a namespace are those other than the holder, those of pid namespaces nested in it
 * included. Out of descriptors or memory while looking, the calls fail with that error. A holder that
 * does not answer a request within 2 s is killed (ETIMEDOUT). For qmnsKill and qmnsInUse one that
 * has ended but is not yet reaped by its parent no longer counts; qmnsPidIn and qmnsPidKill still know
 * it, so a process that ended at once can be recorded as the one that was started. */
/* Sends a target signal to every process of the namespace. OK also when there is none. */
STATUS qmnsKill(int nsId, int targetSignal);
/* *pInUse becomes TRUE when the namespace has any process. */
STATUS qmnsInUse(int nsId, BOOL *pInUse);
/* *pIn becomes TRUE when pid is a process of the namespace (FALSE for pid <= 0). */
STATUS qmnsPidIn(int nsId, pid_t pid, BOOL *pIn);
/* Sends a target signal to pid only if it lives in the namespace (checked on a descriptor of the
 * process, so a reused number is never signalled): EINVAL for pid <= 0, ESRCH when it is not there. */
STATUS qmnsPidKill(int nsId, pid_t pid, int targetSignal);

/* ---- Processes ------------------------------------------------------------------------------- */

/* The spawn attributes (the layer's own type, so the whole family carries the prefix). Initialise
 * with qlPosixSpawnattrInit; the members are private. */
typedef struct qlPosixSpawnattr {
    unsigned set; /* which of the members below were given */
    int priority;
    size_t stackSize;
    int options;
    int taskOptions;
    int nsId;
    short flags;
    char cwd[1024];
} qlPosixSpawnattr_t;

/* Target priorities: 0 is the highest, 255 the lowest; 100, the usual default, is nice 0. */
#define QL_PRIORITY_MIN 0
#define QL_PRIORITY_MAX 255

/* Each returns 0 or an error number (also left in the task's error number). */
int qlPosixSpawnattrInit(qlPosixSpawnattr_t *attr);
int qlPosixSpawnattrDestroy(qlPosixSpawnattr_t *attr);
/* 0..255, mapped to a nice value (never a real-time policy): 100..255 to nice 0..19, and a
 * higher priority (0..99) to nice 0 as well. EINVAL outside 0..255. */
int qlPosixSpawnattrSetpriority(qlPosixSpawnattr_t *attr, int priority);
/* Raises the child's stack limit to at least stackSize bytes (never lowers it). */
int qlPosixSpawnattrSetustacksize(qlPosixSpawnattr_t *attr, size_t stackSize);
/* Kept; Linux has no meaning for the process and task options. */
int qlPosixSpawnattrSetoptions(qlPosixSpawnattr_t *attr, int options);
int qlPosixSpawnattrSettaskoptions(qlPosixSpawnattr_t *attr, int taskOptions);
/* Places the child in namespace nsId and its root (0 or -1: no namespace). */
int qlPosixSpawnattrSetns(qlPosixSpawnattr_t *attr, int nsId);
/* The child's working directory, inside the namespace's root when one is set (NULL: unchanged).
 * QMC_ENAMETOOLONG when it does not fit. */
int qlPosixSpawnattrSetcwd(qlPosixSpawnattr_t *attr, const char *cwd);
/* Kept; the child always starts with default signal actions and an empty signal mask. */
int qlPosixSpawnattrSetflags(qlPosixSpawnattr_t *attr, short flags);

/* Starts path with argv and envp (NULL: the caller's environment) and the attributes (NULL: none),
 * without file actions. Descriptors other than 0, 1 and 2 are not inherited. With a namespace,
 * path is the executable as seen from outside; it must lie inside the namespace's root and runs
 * from there as a container's process: with the reduced capability set of qlSpawn.cpp only (no
 * SYS_ADMIN, MKNOD, SYS_RAWIO, SYS_PTRACE, NET_RAW, ...) and no_new_privs. Returns 0 with *pid set, or the error number of the failure (also left in the task's
 * error number), including one that made the executable fail to start. */
int qlPosixSpawn(pid_t *pid, const char *path, const qlPosixSpawnattr_t *attr, char *const argv[],
                 char *const envp[]);
/* waitpid, resumed after interruptions. */
pid_t qlWaitpid(pid_t pid, int *status, int options);

/* ---- Overlay devices ---------------------------------------------------------------------------- */

/* Where the target's "/overlay" lives on the host: QUILMAR_OVERLAY_ROOT, default "/overlay". */
#define QL_OVERLAY_PREFIX "/overlay"
#define QL_OVERLAY_ROOT_ENV "QUILMAR_OVERLAY_ROOT"
#define QL_OVERLAY_ROOT_DEFAULT "/overlay"

/* Device requests on a descriptor of an overlay device made by qlOpen("/overlay/<name>", O_CREAT |
 * O_EXCL, ...), whose directory never gets write for group or others. OVL_CREATE mounts an overlay
 * file system of the OVL_DIRS directories at the device, without devices or set-id programs;
 * OVL_REMOVE unmounts it and removes the device. */
#define QL_OVL_CREATE 0x80104F00u
#define QL_OVL_REMOVE 39

typedef struct ovlDirs {
    char **pDirs; /* with an upper directory: upper first, then the lower ones, topmost first */
    uint32_t num;
} OVL_DIRS;

/* ---- Terminal options ------------------------------------------------------------------------- */

#define QL_FIOGETOPTIONS 19 /* result: the options word */
#define QL_FIOSETOPTIONS 3  /* argument: the options word */
#define QL_OPT_ECHO 0x1

/* Device requests: the overlay requests on overlay devices (arg: an OVL_DIRS pointer, or 0), the
 * option requests on terminals (arg: the options word, or 0). Returns the request's result (the
 * options word for QL_FIOGETOPTIONS), -1 with the error number set on failure; an unknown request
 * fails with QMC_ENOTSUP. */
int qlIoctl(int fd, unsigned long request, intptr_t arg);

/* ---- JSON files --------------------------------------------------------------------------------- */

/* Largest JSON file cJSON_load_from_file reads. */
#define QL_JSON_FILE_MAX (16u * 1024u * 1024u)

/* Parses a regular file of at most QL_JSON_FILE_MAX bytes; NULL with the error number set when it
 * cannot be opened (never waiting on a FIFO), is too large or is not JSON (77). */
cJSON *cJSON_load_from_file(const char *path);
/* Writes the tree, formatted, to path (created or truncated with exactly mode). Returns the number of
 * bytes written, negative on failure. */
int cJSON_dump_to_file(const cJSON *json, const char *path, mode_t mode);

#ifdef __cplusplus
}
#endif

#endif /* QUILMAR_H */
