/* qlSyscallFilter.cpp - the system-call filter of a container's processes.
 *
 * Namespaces leave parts of the kernel shared with the host. As container runtimes usually do, a
 * short filter refuses what reaches past them and what usual programs do not need; every other call
 * is allowed:
 *   - the keyring calls add_key, request_key and keyctl: keyrings are not namespaced, and a container
 *     runs as the host's root, whose user keyring is the host root's;
 *   - unshare and clone with CLONE_NEWUSER: in a user namespace of its own a process regains every
 *     capability over the namespaces and mounts it makes there;
 *   - clone with CLONE_PARENT: the container's first process is the starting client's child, so its
 *     sibling would be a child of that host process too, left to it as a zombie once it ends;
 *   - clone3, whose flags live in memory a filter cannot read: refused with ENOSYS, on which the C
 *     library falls back to clone (threads, fork and posix_spawn work as before);
 *   - the terminal requests TIOCSTI, which pushes input into a terminal as if typed there, and
 *     TIOCLINUX, whose selection paste does the same on a console. The request number is compared in
 *     its low 32 bits, all the kernel reads of it.
 * Refused calls fail with EPERM (clone3 with ENOSYS). The rules apply to each system-call entry of the
 * machine (x86-64, i386, x32), so none of them goes around the filter.
 */
#include "qlSyscallFilter.h"

#include "qlBoundary.h"
#include "qlGuard.h"

#include <cerrno>

#include <linux/sched.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t kRequestBits = 0xffffffffu;

/* Owns a libseccomp filter context. */
using FilterCtx = QlHandle<scmp_filter_ctx, nullptr, seccomp_release>;

/* The system-call entries besides the native one that a process of this machine can use. */
int addEntries(scmp_filter_ctx ctx)
{
#if defined(__x86_64__)
    for (uint32_t arch : {SCMP_ARCH_X86, SCMP_ARCH_X32}) {
        int rc = seccomp_arch_add(ctx, arch);
        if (rc != 0 && rc != -EEXIST)
            return rc;
    }
#else
    (void)ctx;
#endif
    return 0;
}

int addRules(scmp_filter_ctx ctx)
{
    const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
    const uint64_t newUser = CLONE_NEWUSER;
    int rc = 0;
    for (int call : {SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(keyctl)}) {
        if (rc == 0)
            rc = seccomp_rule_add(ctx, refuse, call, 0);
    }
    for (int call : {SCMP_SYS(unshare), SCMP_SYS(clone)}) {
        if (rc == 0)
            rc = seccomp_rule_add(ctx, refuse, call, 1, SCMP_A0(SCMP_CMP_MASKED_EQ, newUser, newUser));
    }
    const uint64_t parent = CLONE_PARENT;
    if (rc == 0)
        rc = seccomp_rule_add(ctx, refuse, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, parent, parent));
    if (rc == 0)
        rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    for (uint64_t request : {TIOCSTI, TIOCLINUX}) {
        if (rc == 0)
            rc = seccomp_rule_add(ctx, refuse, SCMP_SYS(ioctl), 1,
                                  SCMP_A1(SCMP_CMP_MASKED_EQ, kRequestBits, request));
    }
    return rc;
}

/* The program libseccomp generates for ctx, read back from the memory file it is written to. */
int exportProgram(scmp_filter_ctx ctx, std::vector<struct sock_filter> *code)
{
    QlFd mem(memfd_create("ql-syscall-filter", MFD_CLOEXEC));
    if (!mem.valid())
        return errno;
    if (int rc = seccomp_export_bpf(ctx, mem.get()); rc != 0)
        return -rc;
    struct stat st;
    if (fstat(mem.get(), &st) != 0)
        return errno;
    size_t size = static_cast<size_t>(st.st_size);
    if (size == 0 || size % sizeof(struct sock_filter) != 0)
        return EIO;
    code->resize(size / sizeof(struct sock_filter));
    for (size_t got = 0; got < size;) {
        ssize_t n = pread(mem.get(), reinterpret_cast<char *>(code->data()) + got, size - got,
                          static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        got += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

int QlSyscallFilter::build()
try {
    FilterCtx ctx(seccomp_init(SCMP_ACT_ALLOW));
    if (ctx.get() == nullptr)
        return ENOMEM;
    int rc = addEntries(ctx.get());
    if (rc == 0)
        rc = addRules(ctx.get());
    if (rc != 0)
        return -rc;
    if (int err = exportProgram(ctx.get(), &code_); err != 0)
        return err;
    prog_.len = static_cast<unsigned short>(code_.size());
    prog_.filter = code_.data();
    return code_.size() == prog_.len ? 0 : E2BIG;
} catch (...) {
    return qlExceptionErrno();
}

int QlSyscallFilter::load() const
{
    if (prog_.filter == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog_, 0, 0);
}
