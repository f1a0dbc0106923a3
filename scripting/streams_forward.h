/* Streams on proxied connections: the host channel's Streams commands reach the script's own
 * standard streams in this server and every other stream in the target agent. Dispatch thread. */
#ifndef SCRIPTING_STREAMS_FORWARD_H
#define SCRIPTING_STREAMS_FORWARD_H

#include "channel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the local Streams commands on the host's protocol and, when the target offers
 * Streams, the forwarding commands in front of them. Called at each target connect. */
void install_streams_redirect(TcfChannel * target, TcfChannel * host);

#ifdef __cplusplus
}
#endif

#endif
