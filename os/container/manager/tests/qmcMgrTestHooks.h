/* qmcMgrTestHooks: what the manager's tests need of the library beyond its interface, built into the
 * test programs only (never into libpondel.so.1 or the kernel objects):
 *   - connect-to entries that send a test program's requests for fixed host names to loopback
 *     servers, without any name lookup;
 *   - a file system without atomic exchange, for the publish step of a pull;
 *   - the registry context behind a handle, for the tests of internal functions that take it. */
#ifndef QMC_MGR_TEST_HOOKS_H
#define QMC_MGR_TEST_HOOKS_H

#include "qmcMgrLibP.h"

/* Sends every later request of this program for HOST:PORT to a loopback address instead
 * ("HOST:PORT:127.x.y.z:PORT2", libcurl's connect-to form). Only targets in 127.0.0.0/8 are taken
 * (ERROR otherwise); NULL clears the list. */
STATUS qmcMgrTestConnectToAdd(const char *entry);

/* With true, renameat2 fails with EINVAL when asked for RENAME_EXCHANGE, as on a file system that
 * has no atomic exchange; false restores it. Returns how many exchanges were refused so far. */
int qmcMgrTestExchangeRefuse(bool refuse);

/* The context a handle of qmcRegistryCtxCreate stands for. */
struct RegistryCtxSt *qmcMgrTestRegistryCtx(REGISTRY_CTX handle);

#endif
