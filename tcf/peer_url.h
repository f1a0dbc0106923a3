/* Peer URLs, servers and connections by transport: parses "TRANSPORT:host:port;name=value..."
 * into a PeerServer, creates a listening server or an outgoing connection through the transport
 * table entry it names, and renders a peer's attributes as JSON. */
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

/* An outgoing connection attempt that has not reported yet, as its transport can stop it:
 * abandon(attempt) ends at once what the transport holds for it (its socket, a worker blocked in
 * its connect), and done is then never called. abandon is NULL once done has run, or when the
 * transport cannot stop the attempt (its done still comes). */
typedef struct ConnectAttempt {
    void (*abandon)(void * attempt);
    void * attempt;
} ConnectAttempt;

typedef ChannelServer * (*TransportServerCreate)(PeerServer * peer);
typedef ConnectAttempt (*TransportConnect)(PeerServer * peer, ChannelConnectCallback done, void * arg);

/* How a transport named in peer URLs ("TCP", "PIPE") serves and connects. */
typedef struct Transport {
    const char * name; /* upper case, as URLs are read */
    TransportServerCreate server_create;
    TransportConnect connect;
} Transport;

/* Longest run of letters taken as a transport prefix. */
#define PEER_URL_MAX_TRANSPORT 15
/* Entries of the transport table. */
#define PEER_URL_MAX_TRANSPORTS 8

/* Puts a transport into the table, replacing the entry of the same name; the channel modules
 * each offer theirs and the server adds them at start-up. A name not in the table is an invalid
 * transport. Dispatch thread only. */
void add_transport(const Transport * transport);

/* NULL when the URL is invalid (no error code set). */
PeerServer * parse_server_url(const char * text);
/* NULL with the error code in errno. */
ChannelServer * server_create_for_transport(PeerServer * peer);
/* done runs once: later on the dispatch thread, or before this returns for a failure found at once
 * (a transport name outside the table); the attempt is valid until done runs. */
ConnectAttempt connect_to_peer(PeerServer * peer, ChannelConnectCallback done, void * arg);
/* Gives up an attempt that has not reported: true when the transport stopped it (done never runs);
 * false when it cannot, and done still comes. */
int connect_attempt_abandon(ConnectAttempt attempt);
/* Heap text of a JSON object of the peer's attributes (strings, record order). */
char * peer_props_to_json(PeerServer * peer);

/* "UNIX" is a known transport without support here: its servers fail with
 * ERR_UNSUPPORTED_COMMAND, its connections with ERR_INVALID_TRANSPORT. */
extern const Transport unix_transport;
ChannelServer * unix_server_create(PeerServer * peer);
ConnectAttempt unix_connect(PeerServer * peer, ChannelConnectCallback done, void * arg);
void print_ssl_unavailable(void);

#ifdef __cplusplus
}
#endif

#endif
