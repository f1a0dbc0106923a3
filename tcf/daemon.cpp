/* Daemon mode. The parent starts /proc/self/exe in a new session with the same argument
 * vector (the command-line parser has already turned -d into -D), relays what the child writes
 * on its standard output and error until the child closes both, and then exits: with status 0
 * when the child is serving, or with the child's own status when it ended during start-up. */
#include "daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char ** environ;

namespace {

constexpr const char * kSelfExe = "/proc/self/exe";
constexpr const char * kNullDevice = "/dev/null";
constexpr size_t kRelayChunk = 1000;
/* After both pipes closed: how long to look for a child that closed them by ending. */
constexpr int kExitGraceSteps = 40;
constexpr useconds_t kExitGraceStepUs = 2500;

void write_all(int fd, const char * buf, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, buf, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            perror("write");
            return;
        }
        buf += w;
        n -= static_cast<size_t>(w);
    }
}

/* The child closes its output when it serves, or when it ends. Tell the two apart. */
int child_start_status(pid_t pid) {
    for (int i = 0; i < kExitGraceSteps; i++) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return 1;
        }
        if (r < 0 && errno != EINTR) return 0;
        usleep(kExitGraceStepUs);
    }
    return 0;
}

void make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) < 0) {
        perror("pipe");
        exit(1);
    }
}

pid_t spawn_child(char ** argv, int out_w, int err_w) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    /* Standard input is no handle; only the two pipe ends reach the child. */
    posix_spawn_file_actions_addopen(&fa, 0, kNullDevice, O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t dflt;
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kSelfExe, &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        fprintf(stderr, "CreateProcess failed 0x%lx\n", static_cast<unsigned long>(rc));
        exit(1);
    }
    return pid;
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        fprintf(stderr, "SetNamedPipeHandleState failed 0x%lx\n", static_cast<unsigned long>(errno));
        exit(1);
    }
}

} // namespace

int daemon_relay_output(int fd1, int fd2, int out_fd) {
    struct pollfd fds[2] = {{fd1, POLLIN, 0}, {fd2, POLLIN, 0}};
    int open_count = 2;
    char buf[kRelayChunk];
    while (open_count > 0) {
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        for (auto & p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            ssize_t n = read(p.fd, buf, sizeof buf);
            if (n > 0) {
                write_all(out_fd, buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            /* End of file (the child closed its end) or a read failure: drop this pipe. */
            close(p.fd);
            p.fd = -1;
            open_count--;
        }
    }
    return 0;
}

void become_daemon(char ** argv) {
    if (argv == nullptr) return;
    fflush(stdout);
    fflush(stderr);
    int out_pipe[2];
    int err_pipe[2];
    make_pipe(out_pipe);
    make_pipe(err_pipe);
    if (access(kSelfExe, X_OK) != 0) {
        fprintf(stderr, "GetModuleFileName failed\n");
        exit(1);
    }
    pid_t pid = spawn_child(argv, out_pipe[1], err_pipe[1]);
    set_nonblocking(out_pipe[0]);
    set_nonblocking(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    daemon_relay_output(out_pipe[0], err_pipe[0], 1);
    exit(child_start_status(pid));
}

void redirect_output_to_null(void) {
    int fd = open(kNullDevice, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("open nul");
        exit(1);
    }
    fflush(stdout);
    fflush(stderr);
    if (dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
        perror("open nul");
        exit(1);
    }
    close(fd);
}
