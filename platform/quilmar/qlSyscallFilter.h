/* qlSyscallFilter.h - the system-call filter of a container's processes: what their namespaces leave
 * shared with the host and no usual program needs (qlSyscallFilter.cpp says what and why). The spawn
 * builds it before the fork, where memory may be allocated, and the child loads it last before exec.
 */
#ifndef QL_SYSCALL_FILTER_H
#define QL_SYSCALL_FILTER_H

#include <vector>

#include <linux/filter.h>

/* The filter as a BPF program. */
class QlSyscallFilter {
public:
    /* Builds the program; 0, or the error number when it cannot be made. */
    int build();
    /* Loads it into the calling thread's process, which must have no_new_privs set or CAP_SYS_ADMIN;
     * only system calls, so a forked child may call it. 0, or -1 with errno. */
    int load() const;

private:
    std::vector<struct sock_filter> code_;
    struct sock_fprog prog_ = {0, nullptr};
};

#endif /* QL_SYSCALL_FILTER_H */
