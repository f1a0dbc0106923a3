/* Namespace calls that make nothing, wrapped in at link time (--wrap) for tests that need many
 * containers: each create hands out a new id and every other call, mounts included, succeeds, so the
 * registry and the daemon run their real code without a holder process per container. The fakes
 * count the namespaces made and not yet deleted (fake_namespaces.h). */
#include "fake_namespaces.h"

#include <atomic>

#include "quilmar.h"

namespace {

std::atomic<int> gNextNs{1};
std::atomic<int> gLiveNs{0};

} // namespace

int qmctest::fakeNamespacesLive()
{
    return gLiveNs.load();
}

extern "C" {

int __wrap_qmnsCreate(int)
{
    gLiveNs++;
    return gNextNs.fetch_add(1);
}

STATUS __wrap_qmnsRootfsCreate(int, const char *, const char *)
{
    return OK;
}

STATUS __wrap_qmnsRootfsDestroy(int, const char *, const char *)
{
    return OK;
}

STATUS __wrap_qmnsMount(int, const char *, const char *, const char *, const char *, const char *const[])
{
    return OK;
}

STATUS __wrap_qmnsUmount(int, const char *, const char *, const char *, const char *, const char *const[])
{
    return OK;
}

STATUS __wrap_qmnsDelete(int)
{
    gLiveNs--;
    return OK;
}

} // extern "C"
