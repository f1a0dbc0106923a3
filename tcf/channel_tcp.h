/* TCP transport: the TCP channel (framing on a stream socket, receives into the input buffer
 * through worker requests, 16 KB output buffers sent through the output queue, deferred flush
 * at the end of a burst of messages, graceful close), the TCP server (permanent accept request,
 * peer publication per local IPv4 interface, refreshed every 15 s) and outgoing connections. */
#ifndef TCF_CHANNEL_TCP_H
#define TCF_CHANNEL_TCP_H

#include <netinet/in.h>
#include <sys/socket.h>

#include "channel.h"
#include "peer_url.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TCP_DEFAULT_PORT 1534
#define TCP_SNDBUF_MIN 204800
#define TCP_RCVBUF_MIN 122880
#define TCP_LISTEN_BACKLOG 16
#define TCP_PEER_LIFETIME 120      /* seconds a published server address lives */
#define TCP_REFRESH_PERIOD_US 15000000u
#define TCP_ACCEPT_RETRY_US 100000u /* delay before re-arming a failed accept */
#define TCP_MAX_INTERFACES 10

typedef struct TcpChannel TcpChannel;

typedef struct IpInterface {
    uint32_t addr; /* network byte order */
    uint32_t mask;
} IpInterface;

/* Reserves the TCP kind's extension slot; call once before any channel exists. */
void tcp_channel_init(void);
/* NULL with the error in errno. */
TcpChannel * tcp_channel_new(int sock, int incoming);
TcfChannel * tcp_channel_of(TcpChannel * record);
/* The TcpChannel of a TCP channel, NULL for other kinds. */
TcpChannel * tcp_channel_record(TcfChannel * channel);
/* The channel's socket, -1 once closed. */
int tcp_channel_socket(TcpChannel * record);
void tcp_set_peer_address(TcpChannel * record, const struct sockaddr * addr, socklen_t len);
/* The open channel at the other end of this one's connection when both belong to this process
 * (a proxy pointed at its own server); NULL otherwise. Needs the peer address set. */
TcfChannel * tcp_channel_loop_partner(TcpChannel * record);

ChannelServer * tcp_server_create(PeerServer * peer);
void tcp_connect(PeerServer * peer, ChannelConnectCallback done, void * arg);
void refresh_peer_server(int sock, PeerServer * peer);
int list_ip_interfaces(int sock, int max, IpInterface * table);

#ifdef __cplusplus
}
#endif

#endif
