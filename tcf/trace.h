/* Trace log: one process-wide text log. A line belongs to a log mode (a bit) and is written when
 * its mode is enabled in log_mode, or always when its mode is 0, while a log file is open. Any
 * thread may log; the log mutex keeps lines whole and is innermost in the lock order. */
#ifndef TCF_TRACE_H
#define TCF_TRACE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_ALLOC     0x1u
#define LOG_EVENTCORE 0x2u
#define LOG_WAITPID   0x4u
#define LOG_EVENTS    0x8u
#define LOG_CHILD     0x10u
#define LOG_PROTOCOL  0x20u
#define LOG_CONTEXT   0x40u
#define LOG_DISCOVERY 0x80u
#define LOG_ASYNCREQ  0x100u
#define LOG_PROXY     0x200u
#define LOG_TCFLOG    0x400u
#define LOG_ELF       0x800u
#define LOG_STACK     0x2000u
#define LOG_PLUGIN    0x4000u
#define LOG_SHUTDOWN  0x8000u
#define LOG_DISASM    0x10000u

/* One row of the log-mode table; the table ends with a row whose mode is 0. */
typedef struct TraceMode {
    unsigned mode;
    const char * name;
    const char * description;
} TraceMode;

extern const TraceMode trace_mode_table[];

/* Enabled modes; default LOG_TCFLOG. Written during start-up only. */
extern unsigned log_mode;
/* The open log stream (a file or stderr), or NULL when there is no log. */
extern FILE * log_file;

void log_set_default_mode(void);
void log_init(void);
/* NULL: no log; "-": standard error; otherwise append to the file (created when missing). A file
 * that cannot be opened prints an error and exits with status 1. */
void log_open(const char * path);
/* Replaces *mask with the modes named by a comma-separated list; 0 on success, nonzero when an
 * item was unknown or a number was followed by other text (the mask keeps what was read). */
int log_parse_mode(const char * text, unsigned * mask);
/* Writes one line "TCF hh:mm:ss.mmm: <message>" and flushes; 1 when written, 0 otherwise.
 * errno is the same after the call as before it. */
int log_trace(unsigned mode, const char * fmt, ...) __attribute__((format(printf, 2, 3)));

/* Test support: closes a log opened by log_open (not stderr) and forgets it. */
void log_close(void);

/* The cheap test callers make before building expensive arguments. */
#define LOG_ENABLED(mode) (log_file != NULL && (log_mode & (mode)) != 0)

#ifdef __cplusplus
}
#endif

#endif
