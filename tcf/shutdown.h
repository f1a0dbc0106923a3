/* Shutdown registry: subsystems that hold running resources (worker threads, channels, servers)
 * mark their record running when they take the first resource and stopped when they release the
 * last. With a completion hook installed, stopping a participant runs the shutdown sequence that
 * asks each running participant to stop and finally ends the dispatch loop. Dispatch thread. */
#ifndef TCF_SHUTDOWN_H
#define TCF_SHUTDOWN_H

#ifdef __cplusplus
extern "C" {
#endif

#define SHUTDOWN_STOPPED 0
#define SHUTDOWN_RUNNING 1
#define SHUTDOWN_STOPPING 2

typedef struct ShutdownInfo {
    void (*notify)(struct ShutdownInfo * info); /* asks the subsystem to stop */
    int state;
    struct ShutdownInfo * next; /* list of running participants */
    struct ShutdownInfo * prev;
} ShutdownInfo;

void shutdown_set_normal(ShutdownInfo * info);
void shutdown_set_stopped(ShutdownInfo * info);

/* Installs (or with NULL removes) the completion hook; without one the sequence never runs. */
void shutdown_set_completion(void (*done)(void * arg), void * arg);
/* Number of running participants. */
int shutdown_running_count(void);

#ifdef __cplusplus
}
#endif

#endif
