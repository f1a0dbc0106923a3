/* Named-pipe channel: a TcfChannel over two connected abstract Unix-domain stream sockets, one it
 * reads from and one it writes to. Framing is the TCP channel's, except the raw-block header (3 3
 * and the length in 7-bit groups). The server, its hand-over of private names and the client
 * connect are in pipe_server.h. */
#ifndef TCF_CHANNEL_PIPE_H
#define TCF_CHANNEL_PIPE_H

#include "channel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PIPE_BUFFER_SIZE 16384
#define PIPE_RAW_BLOCK_MIN 32

typedef struct PipeChannel PipeChannel;
typedef struct PipeInstance PipeInstance;

/* Reserves the pipe kind's extension slot; once, at start-up. */
void pipe_channel_init(void);
/* A channel that reads read_fd and writes write_fd, both its own from now on. instance is the
 * server instance that accepted the connection (told when the channel goes), NULL for an outgoing
 * connection. */
PipeChannel * pipe_channel_new(int read_fd, int write_fd, PipeInstance * instance);
TcfChannel * pipe_channel_of(PipeChannel * pc);

#ifdef __cplusplus
}
#endif

#endif
