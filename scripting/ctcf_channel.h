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

/* Commands a client interpreter may have sent through CTcf.Channel.send_command and not yet had
 * answered (or completed with an error). Past it send_command raises RuntimeError and sends
 * nothing, so a script sending in a loop to a target that answers slowly or not at all neither
 * grows brelt nor the target's reply table without end. Normal scripts wait for their replies
 * long before this; at about 1 KB per command (token, names, reply record) a full client holds
 * about 4 MB. The same commands also count, until they reach the dispatch thread, in
 * CTCF_POSTED_MAX (ctcf_module.h). */
#define CTCF_COMMANDS_MAX 4096

/* Target events waiting for a client's CTcf.Channel event handler, in number and bytes. Events
 * are handed to the handler where the client's callbacks run, in order; while the handler is
 * behind (a callback of the client that does not return holds the rest), past either bound the
 * target's further events for it are dropped, with a log line. */
#define CTCF_EVENTS_WAITING_MAX 1024
#define CTCF_EVENT_BYTES_WAITING_MAX (16u * 1024 * 1024)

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
