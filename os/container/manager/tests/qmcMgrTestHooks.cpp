/* qmcMgrTestHooks: test-only support of the manager's tests (see qmcMgrTestHooks.h). The test programs
 * are linked with -Wl,--wrap=curl_easy_perform and --wrap=renameat2, so every transfer the library's
 * code starts in them passes through __wrap_curl_easy_perform, which adds the connect-to entries, and
 * every renameat2 through __wrap_renameat2, which can refuse the exchange; the shipped library knows
 * nothing of them. */
#include "qmcMgrTestHooks.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <curl/curl.h>

namespace {

/* Connect-to entries (loopback targets only); NULL when there are none. */
struct curl_slist *connectTo = NULL;

/* renameat2 refuses RENAME_EXCHANGE, as on a file system without it. */
bool exchangeRefused = false;
int exchangesRefused = 0;

} // namespace

extern "C" CURLcode __real_curl_easy_perform(CURL *curl);

extern "C" CURLcode __wrap_curl_easy_perform(CURL *curl)
{
    if (connectTo != NULL)
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
    return __real_curl_easy_perform(curl);
}

extern "C" int __real_renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                                unsigned int flags);

extern "C" int __wrap_renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                                unsigned int flags)
{
    if (exchangeRefused && (flags & RENAME_EXCHANGE) != 0) {
        ++exchangesRefused;
        errno = EINVAL;
        return -1;
    }
    return __real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

int qmcMgrTestExchangeRefuse(bool refuse)
{
    exchangeRefused = refuse;
    return exchangesRefused;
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
