/* The ZEDIRavuro service: scripts of a client run by the qzcl package in the client's own
 * sub-interpreter. It is offered on every connection the proxy joins to a target agent; the
 * commands, the "stateChanged" event, the per-client set-up, the table of running RunIDs, the
 * cached state and the client's clean-up live here. Dispatch thread, except the Python calls
 * queued to the client's interpreter thread. */
#ifndef SCRIPTING_QZCL_SCRIPT_SERVICE_H
#define SCRIPTING_QZCL_SCRIPT_SERVICE_H

#include "client_info.h"
#include "protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QZCL_SERVICE_NAME "ZEDIRavuro"
/* Directory put first on the module path of every client interpreter. */
#define QZCL_PATH_ENV "OKAP_PYTHON_PATH"

/* What one client may have waiting for its interpreter thread: calls accepted and not yet
 * answered (runs, getState and complete; the running one included) and the bytes of their text
 * (script lines, completion source). A request past either is refused with 0x20004. One request
 * is always taken when nothing is waiting. */
#define QZCL_QUEUED_CALLS_MAX 64
#define QZCL_QUEUED_BYTES_MAX (16u * 1024u * 1024u)

/* Registers the commands on the server's protocol, the proxy connect listener that offers the
 * service on proxied connections, the handler that hands target events to scripts, and the
 * interpreter host's locks. Once, at start-up. */
void init_qzcl_script_service(ProtocolContext * protocol);
/* The client of a host channel once it is set up for Python (its interpreter, qzcl initialised,
 * its standard streams), NULL before. Throws when the channel is no proxied client. A client is
 * set up off the dispatch thread at its first ZEDIRavuro command, which is held, with the
 * client's later ones, until the set-up is done; a failed set-up fails those commands and the
 * next one tries again. */
ClientInfo * get_client_info(TcfChannel * host);

#ifdef __cplusplus
}
#endif

#endif
