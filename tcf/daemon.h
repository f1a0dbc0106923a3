/* Daemon mode: the -d parent starts a detached copy of this program and relays its start-up
 * output; the child points its standard output and error at the null device once it serves. */
#ifndef TCF_DAEMON_H
#define TCF_DAEMON_H

#ifdef __cplusplus
extern "C" {
#endif

/* With argv NULL (the -D child) returns at once. With an argument vector (whose -d already
 * reads -D) starts the child, relays its output and exits; it never returns then. */
void become_daemon(char ** argv);

/* Points descriptors 1 and 2 at the null device; failure ends the process with status 1. */
void redirect_output_to_null(void);

/* The relay loop of the parent, exposed for tests: copies everything readable from the two
 * descriptors to out_fd until both report end of file. Returns 0, or -1 on a poll failure. */
int daemon_relay_output(int fd1, int fd2, int out_fd);

#ifdef __cplusplus
}
#endif

#endif
