/* ns_probe.c - the program the namespace and spawn tests start: it reports what it sees, or waits for
 * a signal. Built static so that it runs inside a bare root.
 *
 *   ns_probe report OUT FD PATH N writes its pid, parent, cwd, nice value, stack limit, whether
 *                                 descriptor FD is open, whether PATH exists, its effective and
 *                                 bounding capabilities and its no_new_privs flag, one per line,
 *                                 then exits with N
 *   ns_probe sleep                waits until a signal ends it
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The effective set and the bounding set, each as one 64-bit mask. */
static void capabilities(unsigned long long *eff, unsigned long long *bnd)
{
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {{0}};
    syscall(SYS_capget, &hdr, data);
    *eff = data[0].effective | (unsigned long long)data[1].effective << 32;
    *bnd = 0;
    for (int cap = 0; cap < 64; cap++) {
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1)
            *bnd |= 1ULL << cap;
    }
}

static int report(const char *out, int fd, const char *path)
{
    char cwd[4096];
    struct rlimit rl;
    if (getcwd(cwd, sizeof cwd) == NULL || getrlimit(RLIMIT_STACK, &rl) != 0)
        return 3;
    int open = fcntl(fd, F_GETFD) != -1;
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    unsigned long long eff, bnd;
    capabilities(&eff, &bnd);
    FILE *f = fopen(out, "w");
    if (f == NULL)
        return 4;
    fprintf(f, "capeff=%llx\ncapbnd=%llx\nnnp=%d\n", eff, bnd, prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
    fprintf(f, "pid=%d\nppid=%d\ncwd=%s\nnice=%d\nstack=%llu\nfd=%d\npath=%d\nenv=%s\n", (int)getpid(),
            (int)getppid(), cwd, nice, (unsigned long long)rl.rlim_cur, open, access(path, F_OK) == 0,
            getenv("PROBE") != NULL ? getenv("PROBE") : "");
    return fclose(f) == 0 ? 0 : 5;
}

int main(int argc, char **argv)
{
    if (argc == 6 && strcmp(argv[1], "report") == 0)
        return report(argv[2], atoi(argv[3]), argv[4]) == 0 ? atoi(argv[5]) : 99;
    if (argc == 2 && strcmp(argv[1], "sleep") == 0) {
        for (;;)
            pause();
    }
    return 2;
}
