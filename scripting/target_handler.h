/* The message handler of proxied target channels: forwards what the target sends (and what no
 * local handler takes) as the proxy does, writes its own traffic-log lines, and hands the
 * target's events to the client's CTcf.Channel object. Dispatch thread. */
#ifndef SCRIPTING_TARGET_HANDLER_H
#define SCRIPTING_TARGET_HANDLER_H

#include "channel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Once: installs the handler on every proxied target channel when it connects. */
void add_target_event_hook(void);
/* The handler itself (a MessageHandler). */
void target_message_handler(TcfChannel * channel, char ** fields, int count);

#ifdef __cplusplus
}
#endif

#endif
