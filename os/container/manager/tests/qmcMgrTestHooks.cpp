/* qmcMgrTestHooks: test-only support of the manager's tests (see qmcMgrTestHooks.h). The test programs
 * are linked with -Wl,--wrap=curl_easy_perform, so every transfer the library's code starts in them
 * passes through __wrap_curl_easy_perform, which adds the connect-to entries; the shipped library
 * knows nothing of them. */
#include "qmcMgrTestHooks.h"

#include <string.h>

#include <curl/curl.h>

namespace {

/* Connect-to entries (loopback targets only); NULL when there are none. */
struct curl_slist *connectTo = NULL;

} // namespace

extern "C" CURLcode __real_curl_easy_perform(CURL *curl);

extern "C" CURLcode __wrap_curl_easy_perform(CURL *curl)
{
    if (connectTo != NULL)
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
    return __real_curl_easy_perform(curl);
}

STATUS qmcMgrTestConnectToAdd(const char *entry)
{
    if (entry == NULL) {
        curl_slist_free_all(connectTo);
        connectTo = NULL;
        return OK;
    }
    /* HOST:PORT:TARGET:PORT2 with TARGET in 127.0.0.0/8. */
    const char *p = strchr(entry, ':');
    p = p ? strchr(p + 1, ':') : NULL;
    if (p == NULL || strncmp(p + 1, "127.", 4) != 0)
        return ERROR;
    struct curl_slist *list = curl_slist_append(connectTo, entry);
    if (list == NULL)
        return ERROR;
    connectTo = list;
    return OK;
}

/* qmcRegistryCtxCreate hands out the address of the context it allocated. */
struct RegistryCtxSt *qmcMgrTestRegistryCtx(REGISTRY_CTX handle)
{
    return static_cast<struct RegistryCtxSt *>(handle);
}
