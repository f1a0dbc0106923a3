/* Message protocol: the dispatcher that reads one message from a channel and hands it to the
 * registered handler, the command-handler table per ProtocolContext, the reply-handler table
 * that matches replies to commands this side sent, the Hello exchange, Locator redirect, flow
 * control ("F"), the service names announced in Hello, and this agent's ID. Dispatch thread. */
#ifndef TCF_PROTOCOL_H
#define TCF_PROTOCOL_H

#include <stdint.h>

#include "channel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Received fields are kept in buffers of this size (255 characters stored). */
#define PROTOCOL_FIELD_SIZE 256
/* Congestion levels from "F" messages are clamped to this range; a positive level delays only
 * that channel's flush by level x 2500 microseconds. */
#define CONGESTION_MIN (-100)
#define CONGESTION_MAX 100
#define CONGESTION_DELAY_US 2500

typedef void (*CommandHandler)(char * token, TcfChannel * channel);
typedef void (*CommandHandlerArg)(char * token, TcfChannel * channel, void * arg);
typedef void (*ReplyHandler)(TcfChannel * channel, void * arg, int error);
typedef void (*MessageHandler)(TcfChannel * channel, char ** fields, int count);

struct ProtocolCommands;

typedef struct ProtocolContext {
    int refcount;
    uint32_t next_token;
    MessageHandler default_handler;
    struct ProtocolCommands * commands; /* this protocol's command handlers, by service and name */
} ProtocolContext;

/* The service names of one owner are kept apart from every other owner's and indexed by name,
 * so entering, announcing and removing them costs only what that owner has. */
typedef struct ServiceNameEntry {
    void * owner; /* a ProtocolContext or a TcfChannel */
    char * name;
    struct ServiceNameEntry * next; /* the owner's next name, the most recently entered first */
} ServiceNameEntry;

ProtocolContext * protocol_alloc(void);
void protocol_ref(ProtocolContext * protocol);
void protocol_release(ProtocolContext * protocol);

void add_command_handler(ProtocolContext * protocol, const char * service, const char * command,
                         CommandHandler handler);
void add_command_handler_arg(ProtocolContext * protocol, const char * service,
                             const char * command, CommandHandlerArg handler, void * arg);
void set_default_message_handler(ProtocolContext * protocol, MessageHandler handler);
ServiceNameEntry * protocol_add_service_name(void * owner, const char * name);

const char * get_agent_id(void);

/* Reads and handles one message; throws on a protocol error. */
void dispatch_message(TcfChannel * channel);

/* Starts a command: the caller then writes the arguments and MARKER_EOM. */
void channel_send_command(TcfChannel * channel, const char * service, const char * command,
                          ReplyHandler done, void * arg);
/* Starts the reply to the command with this token ("R" and the token); the caller writes the
 * result fields and MARKER_EOM. */
void write_reply_header(OutputStream * out, const char * token);
/* A whole reply that carries only an error report. */
void write_error_reply(OutputStream * out, const char * token, int error);
void send_hello(TcfChannel * channel);
void send_redirect_by_id(TcfChannel * channel, const char * peer_id, ReplyHandler done,
                         void * arg);
void send_redirect_by_props(TcfChannel * channel, struct PeerServer * peer, ReplyHandler done,
                            void * arg);

/* Most service names accepted in one Hello; more throws ERR_BUFFER_OVERFLOW. */
#define PROTOCOL_MAX_HELLO_SERVICES 1024

/* Cancels what the protocol keeps for a channel: its service names, its pending commands (each
 * done function gets ERR_CHANNEL_CLOSED once) and its remote service list. Registered as a
 * channel-close listener and as a disconnect listener, so that commands sent on a channel that
 * never became open are not left pending either. Running it twice does nothing more. */
void protocol_channel_closed(TcfChannel * channel);

/* Congestion value of an "F" body, saturated and clamped to [CONGESTION_MIN, CONGESTION_MAX]. */
int protocol_clamp_congestion(long long value);

#ifdef __cplusplus
}
#endif

#endif
