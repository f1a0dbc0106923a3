/* TCP channel: framing on a stream socket, receives into the input buffer and 16 KB output buffers
 * sent through the output queue (both asynchronous requests whose waits for the socket take no
 * thread), deferred flush at the end of a burst of messages, graceful close. Servers and outgoing
 * connections are in tcp_server.h. */
#ifndef TCF_CHANNEL_TCP_H
#define TCF_CHANNEL_TCP_H

#include <netinet/in.h>
#include <sys/socket.h>

#include "channel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TCP_SNDBUF_MIN 204800
#define TCP_RCVBUF_MIN 122880

typedef struct TcpChannel TcpChannel;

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

#ifdef __cplusplus
}
#endif

#endif
