/* Named-pipe transport for clients on the same host, on abstract Unix-domain stream sockets named
 * by the pipe name. A server listens on the well-known name ("//./pipe/ZUR-Ezari" by default),
 * which carries data from the server to the client; for each client it opens a private name
 * "<name>-<n>", tells the client that name through the well-known connection, and reads the
 * client's data from the private connection. Only peers of our own user, or root in our own pid
 * namespace (a container's root is not), are served or connected to;
 * a private name that someone else holds, or that is connected before it is announced, is given
 * up for another one, and connections of other users to an announced name are dropped while the
 * client is awaited. The hand-over and the client connect run on threads of their own with a
 * 10-second limit. The "PIPE" entry of the transport table; the channel is in channel_pipe.h. */
#ifndef TCF_PIPE_SERVER_H
#define TCF_PIPE_SERVER_H

#include "channel_pipe.h"
#include "peer_url.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PIPE_DEFAULT_NAME "//./pipe/ZUR-Ezari"
#define PIPE_NAME_PREFIX "//./pipe/"
#define PIPE_INSTANCES 16
#define PIPE_MAX_NAME 259
#define PIPE_HANDOVER_TIMEOUT_MS 10000
#define PIPE_NAME_TRIES 16           /* private names tried per client before its hand-over fails */
#define PIPE_ACCEPT_RETRY_US 100000u /* delay before an instance whose accept failed waits again */

extern const Transport pipe_transport;

/* NULL with the error in errno. */
ChannelServer * pipe_server_create(PeerServer * peer);
/* done always runs later, on the dispatch thread; this server's own pipe name is refused (a proxy
 * loop) without connecting. */
ConnectAttempt pipe_connect(PeerServer * peer, ChannelConnectCallback done, void * arg);
/* By the channel kind when a channel that the instance accepted is deleted, its descriptors
 * closed: the instance waits for its next client. */
void pipe_instance_released(PipeInstance * instance);

#ifdef __cplusplus
}
#endif

#endif
