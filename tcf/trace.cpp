/* Trace log: mode-filtered, time-stamped lines to a file or standard error. */
#include "trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "threads.h"

extern "C" {

// Writes time-stamped lines to one process-wide stream. log_open chooses the stream, log_mode
// selects the lines, and log_trace filters, stamps and flushes them. log_parse_mode turns text
// into a mask with the help of this table but does not store it in log_mode; that is left to the
// caller. The mutex covers only the writing of a line, so stream and mode are to be set before
// other threads log.
const TraceMode trace_mode_table[] = {
    {LOG_ALLOC, "alloc", "memory allocation and deallocation"},
    {LOG_EVENTCORE, "eventcore", "main event queue"},
    {LOG_WAITPID, "waitpid", "waitpid() events"},
    {LOG_EVENTS, "events", "low-level debugger events"},
    {LOG_PROTOCOL, "protocol", "communication protocol"},
    {LOG_CONTEXT, "context", "debug context actions"},
    {LOG_CHILD, "children", "debug context children"},
    {LOG_DISCOVERY, "discovery", "discovery"},
    {LOG_ASYNCREQ, "asyncreq", "async I/O"},
    {LOG_PROXY, "proxy", "proxy state"},
    {LOG_TCFLOG, "tcflog", "proxy traffic"},
    {LOG_ELF, "elf", "ELF reader"},
    {LOG_STACK, "stack", "stack trace service"},
    {LOG_PLUGIN, "plugin", "plugins"},
    {LOG_SHUTDOWN, "shutdown", "shutdown of subsystems"},
    {LOG_DISASM, "disasm", "disassembly service"},
    {0, nullptr, nullptr},
};

unsigned log_mode = LOG_TCFLOG;
FILE * log_file = nullptr;

} // extern "C"

namespace {

/* Statically initialised so that a line logged before log_init still finds a working mutex;
 * it is innermost in the lock order, so it never needs to be recursive. */
pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;
// True only for a file opened by log_open, so that log_close never closes stderr.
bool log_file_owned = false;

/* Matches an item (not terminated) against the table; 0 when unknown. */
unsigned mode_by_name(const char * item, size_t len) {
    // The loop must stop at the row with mode 0, because its name is null.
    for (const TraceMode * row = trace_mode_table; row->mode != 0; row++) {
        // Comparing lengths first keeps a prefix such as "proto" from matching "protocol".
        if (strlen(row->name) == len && memcmp(row->name, item, len) == 0) return row->mode;
    }
    return 0;
}

} // namespace

extern "C" {

void log_set_default_mode(void) {
    log_mode = LOG_TCFLOG;
}

void log_init(void) {
    /* The mutex is statically initialised; nothing can fail here. */
}

void log_open(const char * path) {
    if (path == nullptr) {
        log_close();
        return;
    }
    if (strcmp(path, "-") == 0) {
        log_close();
        log_file = stderr;
        return;
    }
    // The "e" closes the file on exec, so started programs do not inherit it.
    FILE * f = fopen(path, "ae");
    if (f == nullptr) {
        fprintf(stderr, "TCF: error: cannot create log file %s\n", path);
        exit(1);
    }
    // The old log goes only after the new file is open. This must precede the assignments, as it
    // resets both variables.
    log_close();
    log_file = f;
    log_file_owned = true;
}

void log_close(void) {
    if (log_file != nullptr && log_file_owned) fclose(log_file);
    log_file = nullptr;
    log_file_owned = false;
}

int log_parse_mode(const char * text, unsigned * mask) {
    *mask = 0;
    int failed = 0;
    const char * p = text;
    // Only a wholly empty text is valid. An empty item inside a list reaches the name lookup and
    // fails, so "alloc," returns 1 with mask 0x1.
    if (*p == '\0') return 0;
    for (;;) {
        const char * comma = strchr(p, ',');
        size_t len = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
        if (*p >= '0' && *p <= '9') {
            char * end = nullptr;
            // Base 0 takes the base from the prefix: "0x400" is hexadecimal, "010" is 8 and "3" is
            // decimal.
            unsigned long value = strtoul(p, &end, 0);
            *mask |= static_cast<unsigned>(value);
            // The value is already in the mask here, so "1x,alloc" returns 1 with mask 0x1.
            if (end != p + len) return 1;
        } else {
            unsigned value = mode_by_name(p, len);
            if (value == 0) failed = 1;
            *mask |= value;
        }
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return failed;
}

int log_trace(unsigned mode, const char * fmt, ...) {
    int saved_errno = errno;
    // One shared bit is enough: a line with mode 0x21 passes when log_mode is 0x1.
    if (log_file == nullptr || (mode != 0 && (mode & log_mode) == 0)) {
        errno = saved_errno;
        return 0;
    }
    struct timespec now;
    if (tcf_clock_gettime(TCF_CLOCK_WALL, &now) != 0) {
        perror("clock_gettime");
        exit(1);
    }
    struct tm tm;
    time_t secs = now.tv_sec;
    gmtime_r(&secs, &tm);
    int rc = pthread_mutex_lock(&log_mutex);
    if (rc != 0) {
        errno = rc;
        perror("pthread_mutex_lock");
        exit(1);
    }
    // Prefix, message and newline are separate calls; the mutex keeps lines of other threads from
    // getting in between. The time is UTC, and 123456789 ns prints as 123.
    fprintf(log_file, "TCF %02d:%02d:%02d.%03d: ", tm.tm_hour, tm.tm_min, tm.tm_sec,
            static_cast<int>(now.tv_nsec / 1000000));
    va_list ap;
    va_start(ap, fmt);
    vfprintf(log_file, fmt, ap);
    va_end(ap);
    fputc('\n', log_file);
    fflush(log_file);
    rc = pthread_mutex_unlock(&log_mutex);
    if (rc != 0) {
        errno = rc;
        perror("pthread_mutex_unlock");
        exit(1);
    }
    // The clock and stdio calls above may change errno, so it is restored last.
    errno = saved_errno;
    return 1;
}

} // extern "C"
