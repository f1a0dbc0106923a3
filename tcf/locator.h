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
/* Attributes a peer object in a redirect may carry; more fail the command with 0x20004. */
#define LOCATOR_MAX_PEER_ATTRS 1024

void init_locator_service(ProtocolContext * protocol, BroadcastGroup * group);
/* Reads a peer object of string attributes (a redirect's argument) into peer: "ID" sets its id, a
 * repeated name keeps the last value; more than LOCATOR_MAX_PEER_ATTRS names throw
 * ERR_BUFFER_OVERFLOW. */
void locator_read_peer_object(InputStream * in, PeerServer * peer);
/* Writes one peer as its wire object: "ID", "Flags", then every attribute. */
void locator_write_peer(OutputStream * out, PeerServer * ps);

#ifdef __cplusplus
}
#endif

#endif
