/* qmcRuntimeHandlers.h - the daemon's request handlers, inside the library: what the daemon task
 * calls with each parsed request.
 */
#ifndef QMC_RUNTIME_HANDLERS_H
#define QMC_RUNTIME_HANDLERS_H

#include <cjson/cJSON.h>

namespace qmc {

/* Serves one parsed request of command cmdId against the container registry: appends what the reply
 * carries to body (an array) and returns the reply's "errno", 0 on success. QMC_UNPACK is not
 * served; it, QMC_ALIVE and unknown ids are answered with 0 and an empty body. */
int handleRequest(int cmdId, const cJSON *request, cJSON *body);

} // namespace qmc

#endif /* QMC_RUNTIME_HANDLERS_H */
