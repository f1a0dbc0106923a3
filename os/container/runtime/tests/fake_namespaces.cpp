/* Namespace calls that make nothing, wrapped in at link time (--wrap) for tests that need many
 * containers: each create hands out a new id and every other call succeeds, so the registry and the
 * daemon run their real code without a holder process per container. */
#include "quilmar.h"

#include <atomic>

namespace {

std::atomic<int> gNextNs{1};

} // namespace

extern "C" {

int __wrap_qmnsCreate(int)
{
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

STATUS __wrap_qmnsDelete(int)
{
    return OK;
}

} // extern "C"
