/* A user of the installed libtessor while the installed qmcDaemon serves "/qmc": the daemon answers,
 * holds no containers, and a request for an unknown one fails with the daemon's reason. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <qmcRuntimeApi.h>

/* The daemon was started just before this program: up to 10 s for it to serve its queue. */
static int daemonServes(void)
{
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 1000; ++i) {
        if (qmcDaemonIsAlive() == TRUE)
            return 1;
        nanosleep(&pause, NULL);
    }
    return 0;
}

int main(void)
{
    if (!daemonServes()) {
        puts("no daemon answers on /qmc");
        return 1;
    }
    char *list = qmcList();
    if (list == NULL || strcmp(list, "[]") != 0) {
        printf("list: %s (error number %#x), want []\n", list ? list : "NULL", errnoGet());
        return 1;
    }
    free(list);

    errnoSet(0);
    char *state = qmcState("absent");
    if (state != NULL || errnoGet() != QMC_ENODEV) {
        printf("state of an unknown container: %s, error number %#x\n", state ? state : "NULL", errnoGet());
        return 1;
    }
    return 0;
}
