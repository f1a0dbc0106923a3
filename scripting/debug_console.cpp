/* The debug console: the interpreter host's progress lines on standard output, with the wall-clock
 * time, while the console is switched on through the environment. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "python_interp.h"
#include "threads.h"

extern "C" {

void debug_console_print(const char * text) {
    const char * on = getenv(PYTHON_DEBUG_CONSOLE_ENV);
    if (on == nullptr || strcmp(on, "0") == 0) return;
    struct timespec now;
    tcf_clock_gettime(TCF_CLOCK_WALL, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", &local);
    /* Flushed per line: a pipe would otherwise show the lines only at exit. */
    printf("%s.%.3i000: C: %s\n", clock, static_cast<int>(now.tv_nsec / 1000000), text);
    fflush(stdout);
}

} // extern "C"
