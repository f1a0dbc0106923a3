/* Locator service: sync, getAgentID, getPeers and redirect, and the peer-list events sent to
 * every client of the main broadcast group. A redirect turns the client's channel into the host
 * side of a proxy whose target is a new connection to the requested peer. */
#ifndef TCF_LOCATOR_H
#define TCF_LOCATOR_H

#include "channel.h"
#include "peer_servers.h"
#include "protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOCATOR_SERVICE_NAME "Locator"
#define LOCATOR_LOCK_REASON "Locator"
/* Attributes a peer object in a redirect may carry; more fail the command with 0x20004. */
#define LOCATOR_MAX_PEER_ATTRS 1024

void init_locator_service(ProtocolContext * protocol, BroadcastGroup * group);
/* Writes one peer as its wire object: "ID", "Flags", then every attribute. */
void locator_write_peer(OutputStream * out, PeerServer * ps);

#ifdef __cplusplus
}
#endif

#endif
