/* qmcMgrLibEcrHost: the cloud registry's host names in the manager's core module - whether a
 * registry is one ("<id>.dkr.ecr.<region>.amazonaws.com", port left out) and its registry id and
 * region. The authentication asks it before the credential exchange. */
#include "qmcMgrLibP.h"

#include <string.h>

namespace {

/* Host part of "host[:port]" or "[v6]:port" as [begin, end). */
void hostSpan(const char *registry, const char **begin, const char **end)
{
    *begin = registry;
    if (registry[0] == '[') {
        const char *close = strchr(registry, ']');
        *end = close ? close + 1 : registry + strlen(registry);
        return;
    }
    const char *colon = strchr(registry, ':');
    *end = colon ? colon : registry + strlen(registry);
}

} // namespace

extern "C" {

BOOL qmcMgrAwsEcrRegistryIs(const char *registry)
{
    if (registry == NULL)
        return FALSE;
    const char *begin;
    const char *end;
    hostSpan(registry, &begin, &end);
    const char domain[] = "." QMC_MGR_AWS_ECR_DOMAIN;
    size_t host_len = static_cast<size_t>(end - begin);
    size_t domain_len = sizeof domain - 1;
    return host_len > domain_len && strncmp(end - domain_len, domain, domain_len) == 0 ? TRUE : FALSE;
}

STATUS qmcMgrAwsEcrRegistryParse(const char *registry, char *registry_id, size_t registry_id_size, char *region,
                                 size_t region_size)
{
    if (registry == NULL || registry_id == NULL || region == NULL)
        return ERROR;
    const char *infix = strstr(registry, QMC_MGR_AWS_ECR_INFIX);
    if (infix == NULL)
        return ERROR;
    size_t id_len = static_cast<size_t>(infix - registry);
    if (id_len >= registry_id_size) {
        qmcMgrErr("registry_id length is too long\n");
        return ERROR;
    }
    const char *region_start = infix + strlen(QMC_MGR_AWS_ECR_INFIX);
    const char *dot = strchr(region_start, '.');
    if (dot == NULL)
        return ERROR;
    size_t region_len = static_cast<size_t>(dot - region_start);
    if (region_len >= region_size) {
        qmcMgrErr("region length is too long\n");
        return ERROR;
    }
    memcpy(registry_id, registry, id_len);
    registry_id[id_len] = '\0';
    memcpy(region, region_start, region_len);
    region[region_len] = '\0';
    return OK;
}

} // extern "C"
