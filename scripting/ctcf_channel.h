/* The CTcf.Channel and CTcf.Token types: scripts send commands to their client's target agent
 * and receive its events. A Token collects one command's reply (or, as a wait token, fires after
 * a delay). Commands are always written to the target on the dispatch thread, whatever thread
 * the script runs on; replies, events and timers arrive there too. */
#ifndef SCRIPTING_CTCF_CHANNEL_H
#define SCRIPTING_CTCF_CHANNEL_H

#include <stddef.h>

#include "client_info.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hands the types to the CTcf module; once, before the first client interpreter. */
void ctcf_channel_types_install(void);
/* Dispose listener of every client: its Channel object stops receiving events. */
void channel_client_dispose(ClientInfo * client);
/* Nonzero when some client has a Channel object. Any thread. */
int channel_objects_exist(void);
/* Hands a target event (its body bytes, without the end-of-message marker) to the Channel
 * object of the client whose target channel it came from. Dispatch thread. */
void channel_deliver_event(TcfChannel * target, const char * service, const char * name,
                           const unsigned char * body, size_t size);

#ifdef __cplusplus
}
#endif

#endif
