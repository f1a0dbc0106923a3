/* The scratch directory of a fuzz target: made once per process with mkdtemp, removed at exit by the
 * target's own remover. When it cannot be made the target aborts: it never falls back to a shared
 * directory, whose contents the remover would delete at exit. */
#ifndef FUZZ_SCRATCH_DIR_H
#define FUZZ_SCRATCH_DIR_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

/* Removes the scratch directory (and whatever the target set up in it) at exit. */
using ScratchRemover = void (*)(const char *path);

/* Plain storage, so that both outlive the static objects destroyed before the exit handler runs. */
inline char gScratchDirPath[256];
inline ScratchRemover gScratchDirRemover;

/* The scratch directory made from templ (a mkdtemp template ending in "XXXXXX", e.g.
 * "/tmp/fuzz-x.XXXXXX") on the first call; later calls return the same directory whatever they
 * pass, since a process has one. remover gets the path at exit. */
inline const char *scratchDir(const char *templ, ScratchRemover remover)
{
    static const bool made = [templ, remover] {
        if (strlen(templ) >= sizeof gScratchDirPath)
            abort();
        strcpy(gScratchDirPath, templ);
        if (mkdtemp(gScratchDirPath) == nullptr) {
            perror("fuzz scratch directory");
            abort();
        }
        gScratchDirRemover = remover;
        if (atexit([] { gScratchDirRemover(gScratchDirPath); }) != 0)
            abort();
        return true;
    }();
    (void)made;
    return gScratchDirPath;
}

#endif
