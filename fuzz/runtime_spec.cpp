/* Fuzz target: the runtime configuration reader ("config.json" of a bundle).
 *
 * The input is written as a configuration file and read; every record of the result is walked so
 * that a pointer the reader got wrong is touched, then the configuration is freed. */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "qmcRuntimeSpec.h"
#include "scratch_dir.h"

namespace {

// The directory and path are made on the first call; every later input overwrites the same file.
const std::string &configPath()
{
    static std::string path =
        scratchDir("/tmp/qmc-fuzz-spec.XXXXXX", [](const char *dir) { (void)xdeleteSilent(dir); }) +
        std::string("/config.json");
    return path;
}

// Gives each value read by the walk a use; the total is never checked, and being unsigned it may
// wrap.
size_t sink;

void touch(const char *s)
{
    if (s)
        sink += strlen(s);
}

void touchVector(char **v, int n)
{
    if (!v)
        return;
    for (int i = 0; i < n; i++)
        touch(v[i]);
    // Reads one slot past the n entries, so the array must hold n + 1 pointers: with two arguments
    // this is v[2].
    sink += v[n] == nullptr;
}

// process and quilmar are dereferenced without a check, so the reader must set both in any
// configuration it returns; annotations, mounts, root and single hooks may be null.
void walk(const runtimeSpecConfig *c)
{
    touch(c->version);
    touch(c->hostName);
    touchVector(c->process->args, c->process->argCount);
    touchVector(c->process->env, c->process->envCount);
    touch(c->process->cwd);
    sink += static_cast<size_t>(c->quilmar->priority + c->quilmar->stackSize);
    if (c->annotations) {
        for (int i = 0; i < c->annotations->count; i++) {
            touch(c->annotations->k[i]);
            touch(c->annotations->v[i]);
        }
    }
    if (c->mounts) {
        for (int i = 0; i < c->mounts->count; i++) {
            const runtimeSpecConfigMount &m = c->mounts->mount[i];
            touch(m.src);
            touch(m.dst);
            touch(m.type);
            // Options come without a count: the list ends at its null pointer, and a null list is
            // skipped.
            for (char **o = m.opt; o && *o; o++)
                touch(*o);
        }
    }
    for (const runtimeSpecConfigHook *h : c->hooks) {
        for (int i = 0; h && i < h->nodeCnt; i++) {
            const runtimeHookNode *n = h->hookNode[i];
            if (!n)
                continue;
            touch(n->rtpPath);
            touchVector(n->args, n->argsCnt);
            touchVector(n->env, n->envCnt);
        }
    }
    if (c->root)
        touch(c->root->path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &path = configPath();
    // O_TRUNC keeps inputs independent: without it, a 10-byte input after a 100-byte one would
    // leave 90 stale bytes at the end.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    // A failed or short write skips the input, while an empty input writes 0 bytes, matches and is
    // still read.
    bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (!written)
        return 0;
    runtimeSpecConfig *config = qmcInitializeRuntimeSpec(path.c_str());
    if (config)
        walk(config);
    qmcDestroyRuntimeSpec(config);
    return 0;
}
