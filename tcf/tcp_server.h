/* TCP server and outgoing TCP connections: a listening socket with a permanent accept request,
 * the server's addresses published as peers per local IPv4 interface (refreshed every 15 s), and
 * outgoing connections whose name lookup and connect run on workers. The "TCP" entry of the
 * transport table. */
#ifndef TCF_TCP_SERVER_H
#define TCF_TCP_SERVER_H

#include <stdint.h>

#include <sys/socket.h>

#include "channel.h"
#include "peer_url.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TCP_DEFAULT_PORT 1534
/* Connections the system holds for the server until they are accepted. Past it a new client's
 * connection is dropped (its connect retries after 1, 3, 7 s and so on; a client that thinks it is
 * connected may see it end with nothing read): a burst of a few hundred new clients overflowed 16. */
#define TCP_LISTEN_BACKLOG SOMAXCONN
#define TCP_PEER_LIFETIME 120      /* seconds a published server address lives */
#define TCP_REFRESH_PERIOD_US 15000000u
#define TCP_ACCEPT_RETRY_US 100000u /* delay before re-arming a failed accept */
#define TCP_MAX_INTERFACES 10
/* Longest time an outgoing connect may wait for the peer to accept, besides the deadline a caller
 * may set; then it fails with 10060. A worker waits for it in slices of TCP_CONNECT_SLICE_MS, the
 * longest an abandoned attempt may still hold its worker and socket. */
#define TCP_CONNECT_TIMEOUT_MS 10000u
#define TCP_CONNECT_SLICE_MS 250u

typedef struct IpInterface {
    uint32_t addr; /* network byte order */
    uint32_t mask;
} IpInterface;

extern const Transport tcp_transport;

/* Listens on the peer's Host and Port (the default port, or any free one when that is taken,
 * when it names none) and records the bound port in the peer; NULL with the error in errno. */
ChannelServer * tcp_server_create(PeerServer * peer);
/* Connects to the peer's Host and Port; done always runs later, on the dispatch thread. An address
 * of one of this server's own listeners is refused (a proxy loop), without connecting. */
ConnectAttempt tcp_connect(PeerServer * peer, ChannelConnectCallback done, void * arg);
/* Publishes the server bound to sock as a peer on each local interface its address covers. */
void refresh_peer_server(int sock, PeerServer * peer);
int list_ip_interfaces(int sock, int max, IpInterface * table);

#ifdef __cplusplus
}
#endif

#endif
