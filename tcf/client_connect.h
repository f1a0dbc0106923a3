/* Outgoing connections made on behalf of a client channel (the Locator redirect, the -r option):
 * each has a deadline for its name lookup and connect together, and ends at once, whatever it is
 * doing, when its client's channel closes. Dispatch thread only. */
#ifndef TCF_CLIENT_CONNECT_H
#define TCF_CLIENT_CONNECT_H

#include "channel.h"
#include "peer_servers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest time from the start of an attempt until the peer has accepted the connection. */
#define CLIENT_CONNECT_DEADLINE_MS 10000u

/* The end of an attempt: error 0 and the new channel (in CHANNEL_NEW, not started), or an error and
 * NULL. */
typedef void (*ClientConnectDone)(TcfChannel * client, void * arg, int error, TcfChannel * target);

/* Connects to peer for client and calls done exactly once: with the connection or the transport's
 * error, with a time-out (10060) after CLIENT_CONNECT_DEADLINE_MS, or with ERR_CHANNEL_CLOSED from
 * within the client's close when the client goes first (the attempt is then already given up).
 * done may run before this returns (a transport name outside the table). The client is referenced
 * until done has returned. */
void client_connect(TcfChannel * client, PeerServer * peer, ClientConnectDone done, void * arg);
/* Attempts in progress (test support). */
int client_connect_count(void);

#ifdef __cplusplus
}
#endif

#endif
