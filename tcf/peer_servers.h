/* Peer servers: attribute records describing agents a client can connect to, and the list of
 * published records with lifetimes. Publishing an ID that is already listed refreshes or replaces
 * the listed record; every change is announced to the change listeners; a 15-second timer removes
 * records whose lifetime has run out. Dispatch thread only. */
#ifndef TCF_PEER_SERVERS_H
#define TCF_PEER_SERVERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PS_FLAG_LOCAL 1      /* the server belongs to this agent */
#define PS_FLAG_DISCOVERABLE 4 /* announced to clients by the Locator's peer events */

#define PS_EVENT_ADDED 0
#define PS_EVENT_CHANGED 1
#define PS_EVENT_HEART_BEAT 2
#define PS_EVENT_REMOVED 3

/* Seconds that never expire within the life of a process. */
#define PS_LIFETIME_FOREVER 0xFFFFFFFFu

typedef struct PeerServerAttr {
    char * name;
    char * value;
} PeerServerAttr;

typedef struct PeerServer {
    char * id;
    uint32_t capacity;
    uint32_t count;
    PeerServerAttr * attrs;
    int flags;
    int64_t created;
    int64_t expires;
    struct PeerServer * next;
    int listed;
} PeerServer;

typedef void (*PeerServerListener)(PeerServer * ps, int kind, void * arg);
typedef int (*PeerServerVisitor)(PeerServer * ps, void * arg);

PeerServer * peer_server_new(void);
/* name and value are heap texts owned by the record afterwards; "ID" sets the id. */
void peer_server_set_attr(PeerServer * ps, char * name, char * value);
/* Appends an attribute the caller knows the server does not have yet (not "ID"); takes both
 * heap texts. */
void peer_server_append_attr(PeerServer * ps, char * name, char * value);
const char * peer_server_get_attr(PeerServer * ps, const char * name, const char * def);
void peer_server_delete(PeerServer * ps);
PeerServer * peer_server_lookup(const char * id);
int peer_server_for_each(PeerServerVisitor fn, void * arg);
void peer_server_add_change_listener(PeerServerListener listener, void * arg);
PeerServer * peer_server_publish(PeerServer * ps, uint32_t seconds);
int peer_server_same_attrs(const PeerServer * a, const PeerServer * b);
/* Test support: runs the expiry pass as if the wall clock read now_seconds. */
void peer_server_expire_at(int64_t now_seconds);

#ifdef __cplusplus
}
#endif

#endif
