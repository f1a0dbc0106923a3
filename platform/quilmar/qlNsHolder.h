/* qlNsHolder.h - the holder process of a namespace and the requests it serves (internal). */
#ifndef QL_NS_HOLDER_H
#define QL_NS_HOLDER_H

#include <stddef.h>
#include <stdint.h>

/* The holder's process name, by which other processes recognise one. */
#define QL_NS_HOLDER_NAME "qmnsHolder"

constexpr size_t kQlNsPathMax = 4096;
constexpr size_t kQlNsTypeMax = 256;
constexpr size_t kQlNsDataMax = 4096;

enum class QlNsOp : int { SetRoot, ClearRoot, Mount, Umount };

/* One request, sent whole over the holder's socket; the answer is an int error number (0: done). */
struct QlNsRequest {
    QlNsOp op;
    bool bind;
    bool recursive;
    uint64_t attrSet; /* MOUNT_ATTR_* bits to set */
    uint64_t attrClr; /* and to clear (bind mounts) */
    char root[kQlNsPathMax];
    char source[kQlNsPathMax];
    char target[kQlNsPathMax]; /* inside the root */
    char type[kQlNsTypeMax];
    /* file system options, each "key" or "key=value" with its NUL, ended by an empty one */
    char data[kQlNsDataMax];
};

/* Runs in the holder right after the clone: reports readiness (an int, 0 or the error number) on
 * sock, then serves requests until sock closes, and exits. Makes system calls only. */
[[noreturn]] void qlNsHolderMain(int sock);

#endif /* QL_NS_HOLDER_H */
