/* Peer URLs, servers and connections by transport: parses "TRANSPORT:host:port;name=value..."
 * into a PeerServer, creates a listening server or an outgoing connection for the transport it
 * names, and renders a peer's attributes as JSON. */
#ifndef TCF_PEER_URL_H
#define TCF_PEER_URL_H

#include "channel.h"
#include "peer_servers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called once when an outgoing connection attempt ends: error 0 and a new channel in
 * CHANNEL_NEW, or an error and NULL. */
typedef void (*ChannelConnectCallback)(void * arg, int error, TcfChannel * channel);

typedef ChannelServer * (*TransportServerCreate)(PeerServer * peer);
typedef void (*TransportConnect)(PeerServer * peer, ChannelConnectCallback done, void * arg);

/* Longest run of letters taken as a transport prefix. */
#define PEER_URL_MAX_TRANSPORT 15

/* NULL when the URL is invalid (no error code set). */
PeerServer * parse_server_url(const char * text);
/* NULL with the error code in errno. */
ChannelServer * server_create_for_transport(PeerServer * peer);
void connect_to_peer(PeerServer * peer, ChannelConnectCallback done, void * arg);
/* Heap text of a JSON object of the peer's attributes (strings, record order). */
char * peer_props_to_json(PeerServer * peer);

ChannelServer * unix_server_create(PeerServer * peer);
void unix_connect(PeerServer * peer, ChannelConnectCallback done, void * arg);
void print_ssl_unavailable(void);

/* The named-pipe transport registers itself here (until then "PIPE" is an invalid transport). */
void peer_url_set_pipe_transport(TransportServerCreate server_create, TransportConnect connect);

#ifdef __cplusplus
}
#endif

#endif
