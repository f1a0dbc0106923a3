/* Client records: what the scripting services keep for one client, a host channel joined by
 * the proxy to a target channel: the client's sub-interpreter, a table of named values the
 * services hang on it, the functions to call when the client ends and the hook that announces
 * script output. Dispatch thread, except client_info_find_by_interp and property reads made
 * from Python code holding the interpreter lock. */
#ifndef SCRIPTING_CLIENT_INFO_H
#define SCRIPTING_CLIENT_INFO_H

#include "channel.h"
#include "python_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ClientInfo ClientInfo;

typedef void (*ClientDisposeFn)(ClientInfo * client);
typedef void (*ClientIoNotifyFn)(ClientInfo * client, const char * stream, void * arg);

#define CLIENT_PROPERTY_BUCKETS 511
#define CLIENT_MAX_DISPOSE 16

/* New record, both channels referenced; found by its host channel (and, once set, its
 * interpreter) without looking at other clients. */
ClientInfo * client_info_new(TcfChannel * host, TcfChannel * target);
ClientInfo * client_info_find(TcfChannel * host);
ClientInfo * client_info_find_by_interp(PythonInterp * interp);
PythonInterp * client_info_get_interp(ClientInfo * client);
/* Stores the interpreter (lookups from interpreter threads see it at once). */
void client_info_set_interp(ClientInfo * client, PythonInterp * interp);
/* 0: host channel, 1: target channel, else NULL. */
TcfChannel * client_info_get_channel(ClientInfo * client, int which);
void * client_info_get_prop(ClientInfo * client, const char * key);
/* Replaces or adds; the table does not own values. */
void client_info_set_prop(ClientInfo * client, const char * key, void * value);
/* Appended once; returns 0, or -1 with errno when the table of 16 is full. */
int client_info_add_dispose_listener(ClientInfo * client, ClientDisposeFn fn);
void client_info_set_io_notifier(ClientInfo * client, ClientIoNotifyFn fn, void * arg);
void client_info_notify_io(ClientInfo * client, const char * stream);
/* Channel-close listener: ends the client whose host channel closed, and with it, once its
 * work has run, its interpreter and interpreter thread. */
void client_info_channel_closed(TcfChannel * channel);

#ifdef __cplusplus
}
#endif

#endif
