/* Channel core: the transport-independent record of one connection (TcfChannel), its states and
 * extension slots, reference and lifecycle operations, channel-create and channel-close
 * listeners, the list of open clients, the global lists of channels and servers, the channel
 * layer's shutdown participation, and broadcast groups (one write reaching many channels).
 * Dispatch thread only. */
#ifndef TCF_CHANNEL_H
#define TCF_CHANNEL_H

#include <stddef.h>

#include "shutdown.h"
#include "streams.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Intrusive doubly linked list links; a list head is a ChannelLink whose next/prev point at
 * itself when empty (or are NULL before first use). */
typedef struct ChannelLink {
    struct ChannelLink * next;
    struct ChannelLink * prev;
} ChannelLink;

typedef enum ChannelState {
    CHANNEL_NEW = 0,
    CHANNEL_STARTING = 1,
    CHANNEL_HELLO_SENT = 2,
    CHANNEL_HELLO_RECEIVED = 3,
    CHANNEL_CONNECTED = 4,
    CHANNEL_REDIRECT_SENT = 5,
    CHANNEL_REDIRECT_RECEIVED = 6,
    CHANNEL_DISCONNECTED = 7
} ChannelState;

struct TcfChannel;
struct BroadcastGroup;
struct ProtocolContext;
struct PeerServer;

typedef struct OpenClientLink {
    ChannelLink link;
    void (*lock)(struct OpenClientLink * link);
    void (*unlock)(struct OpenClientLink * link);
} OpenClientLink;

typedef void (*ChannelHook)(struct TcfChannel * channel);

typedef struct TcfChannel {
    InputStream input;
    OutputStream output;
    struct BroadcastGroup * broadcast_group;
    void * proxy_entry;
    struct ProtocolContext * protocol;
    char * peer_name;
    int remote_service_count;
    char ** remote_services;
    ChannelLink channel_link;
    ChannelLink group_link;
    int congestion;
    int state;
    int incoming;
    OpenClientLink open_client;
    int is_open;
    void (*start)(struct TcfChannel * channel);
    void (*post_pending_message)(struct TcfChannel * channel);
    int (*pending_message_count)(struct TcfChannel * channel);
    void (*lock)(struct TcfChannel * channel, const char * reason);
    void (*unlock)(struct TcfChannel * channel, const char * reason);
    int (*is_closed)(struct TcfChannel * channel);
    void (*close)(struct TcfChannel * channel, int error);
    ChannelHook on_connecting;
    ChannelHook on_connected;
    ChannelHook on_receive;
    ChannelHook on_disconnected;
    /* extension area follows the record */
} TcfChannel;

/* What a channel kind does for each of its channels: the functions of the channel's streams and of
 * the channel itself. A kind keeps one table and wires every new channel to it through
 * channel_set_methods. */
typedef struct ChannelMethods {
    int (*read)(InputStream * in);
    int (*peek)(InputStream * in);
    void (*write)(OutputStream * out, int item);
    void (*write_block)(OutputStream * out, const char * bytes, size_t size);
    ssize_t (*splice_block)(OutputStream * out, int fd, size_t size, int64_t * offset);
    void (*start)(TcfChannel * channel);
    void (*post_pending_message)(TcfChannel * channel);
    int (*pending_message_count)(TcfChannel * channel);
    void (*lock)(TcfChannel * channel, const char * reason);
    void (*unlock)(TcfChannel * channel, const char * reason);
    int (*is_closed)(TcfChannel * channel);
    void (*close)(TcfChannel * channel, int error);
} ChannelMethods;

/* The common head of every listening server record; transports append their own fields. */
typedef struct ChannelServer {
    struct PeerServer * peer;
    ChannelLink server_link;
    void (*new_connection)(struct ChannelServer * server, TcfChannel * channel);
    void (*close)(struct ChannelServer * server);
    struct ProtocolContext * protocol;
    struct BroadcastGroup * broadcast_group;
} ChannelServer;

#define BROADCAST_BUFFER_SIZE 256

typedef struct BroadcastGroup {
    unsigned char buf[BROADCAST_BUFFER_SIZE];
    OutputStream out;
    ChannelLink members;
    int refcount;
} BroadcastGroup;

typedef void (*ChannelListener)(TcfChannel * channel);

/* Extension slots: reserve before any channel exists; returns the offset within the area. */
size_t channel_reserve_extension(size_t size);
/* Address of the extension at offset within the channel's area. */
void * channel_extension(TcfChannel * channel, size_t offset);

TcfChannel * channel_alloc(void);
void channel_free(TcfChannel * channel);
/* Fills the channel's stream and channel functions from its kind's table. */
void channel_set_methods(TcfChannel * channel, const ChannelMethods * methods);

void channel_start(TcfChannel * channel);
void channel_close(TcfChannel * channel);
void channel_ref(TcfChannel * channel, const char * reason);
void channel_unref(TcfChannel * channel, const char * reason);
int channel_is_closed(TcfChannel * channel);

void add_channel_create_listener(ChannelListener listener);
void add_channel_close_listener(ChannelListener listener);
void notify_channel_created(TcfChannel * channel);
void notify_channel_opened(TcfChannel * channel);
void notify_channel_closed(TcfChannel * channel);
/* Disconnect listeners run once per channel when its kind's close has made it disconnected,
 * whether or not it was ever open: they release what is kept per channel (pending commands,
 * traffic-log entries). Every kind's close calls notify_channel_disconnected after
 * notify_channel_closed. */
void add_channel_disconnect_listener(ChannelListener listener);
void notify_channel_disconnected(TcfChannel * channel);

BroadcastGroup * broadcast_group_new(void);
void broadcast_group_release(BroadcastGroup * group);
void channel_join_broadcast_group(TcfChannel * channel, BroadcastGroup * group);
void channel_leave_broadcast_group(TcfChannel * channel);

/* Global lists, used by the kinds. Adding marks the channel layer running; removing the last
 * channel or server marks it stopped. */
void channel_list_add(TcfChannel * channel);
void channel_list_remove(TcfChannel * channel);
void server_list_add(ChannelServer * server);
void server_list_remove(ChannelServer * server);
/* Iteration helpers: the first element or NULL, and the one after it or NULL. */
TcfChannel * channel_list_first(void);
TcfChannel * channel_list_next(TcfChannel * channel);
ChannelServer * server_list_first(void);
ChannelServer * server_list_next(ChannelServer * server);
/* Number of open clients (the idle timer watches this); the first and next of that list. */
int open_client_count(void);
TcfChannel * open_client_first(void);
TcfChannel * open_client_next(TcfChannel * channel);

void close_all_channels_and_servers(void);
/* The channel layer's shutdown record (notify is close_all_channels_and_servers). */
ShutdownInfo * channel_shutdown_info(void);

/* Helpers for the intrusive lists. */
void channel_link_init(ChannelLink * head);
void channel_link_append(ChannelLink * head, ChannelLink * item);
void channel_link_remove(ChannelLink * item);
int channel_link_empty(const ChannelLink * head);

#define CHANNEL_FROM_LINK(ptr, field) \
    ((TcfChannel *)((char *)(ptr) - offsetof(TcfChannel, field)))

#ifdef __cplusplus
}
#endif

#endif
