/* container_app.c - the process the registry tests run in their containers. Built static (gcc
 * -static at test time), so it runs in a root that holds nothing else.
 *
 *   app wait         reads standard input to its end, then exits with 0
 *   app sleep        waits until a signal ends it
 *   app report P...  prints "pid N cwd C" and, for each path P, "P tmpfs|other N" (N: its entries)
 *                    or "P missing", then exits with 0
 */
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>

#define TMPFS_MAGIC 0x01021994

static int entries(const char *path)
{
    DIR *d = opendir(path);
    int n = 0;
    if (d == NULL)
        return -1;
    for (struct dirent *e; (e = readdir(d)) != NULL;) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            n++;
    }
    closedir(d);
    return n;
}

static int report(int argc, char **argv)
{
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == NULL)
        return 3;
    printf("pid %d cwd %s\n", (int)getpid(), cwd);
    for (int i = 2; i < argc; i++) {
        struct statfs fs;
        if (statfs(argv[i], &fs) != 0)
            printf("%s missing\n", argv[i]);
        else
            printf("%s %s %d\n", argv[i], fs.f_type == TMPFS_MAGIC ? "tmpfs" : "other", entries(argv[i]));
    }
    return fflush(stdout) == 0 ? 0 : 4;
}

int main(int argc, char **argv)
{
    char c;
    if (argc == 2 && strcmp(argv[1], "wait") == 0) {
        while (read(0, &c, 1) > 0)
            ;
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "sleep") == 0) {
        for (;;)
            pause();
    }
    if (argc >= 2 && strcmp(argv[1], "report") == 0)
        return report(argc, argv);
    return 2;
}
