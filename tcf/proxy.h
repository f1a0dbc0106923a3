/* Proxy: joins a client's channel (the host side) and a new outgoing channel to another agent
 * (the target side). Every message that no local handler takes passes to the other side
 * unchanged, except that command tokens gain an "R" on the way out and lose it on the replies;
 * each side's services are announced to the other; a traffic log records what passes. */
#ifndef TCF_PROXY_H
#define TCF_PROXY_H

#include "channel.h"
#include "protocol.h"
#include "proxy_filter.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROXY_MAX_CONNECT_LISTENERS 16
#define PROXY_LOCK_REASON "Proxy lock"
#define PROXY_TOKEN_SIZE 256
/* Longest wait for the target's Hello, after its connection was made or after it was redirected;
 * then the client is closed with a time-out (10060), and the target with it. */
#define PROXY_HELLO_DEADLINE_MS 30000u
/* Redirects one client may make through its proxy (the Locator redirect that opened it included):
 * each successful one can add a hop to a chain of proxies. Past it a redirect fails with
 * ERR_BUFFER_OVERFLOW and the connection stays as it is. */
#define PROXY_MAX_REDIRECTS 16

typedef void (*ProxyConnectListener)(TcfChannel * host, TcfChannel * target);

typedef struct ProxyEnd {
    TcfChannel * channel;
    ProtocolContext * protocol;
    int step; /* +1 in the host end, -1 in the target end */
    int proxy_id;
} ProxyEnd;

/* Observes each body item a forward copies (markers included). */
typedef void (*ProxyItemCopy)(int item, void * arg);
/* Writes the finished traffic-log line of a forwarded message. */
typedef void (*ProxyLogEnd)(int proxy_id);

/* Joins a host channel that has finished its Hello exchange and a new, not yet started target
 * channel; owns both for the life of the proxy. */
void proxy_open(TcfChannel * host, TcfChannel * target);
/* 0, or -1 with errno ERR_BUFFER_OVERFLOW when the table of 16 is full. */
int proxy_add_connect_listener(ProxyConnectListener listener);
ProxyLogFilter proxy_set_log_filter(ProxyLogFilter filter);
TcfChannel * proxy_host_channel_of(TcfChannel * channel);
TcfChannel * proxy_target_channel_of(TcfChannel * channel);
/* Forwards one received message of a proxied channel to the other side exactly as the proxy's
 * own handler does, also passing each copied item to copy (when not NULL; the block shortcut
 * is then not taken) and ending the traffic-log line through log_end. For handlers that replace
 * the proxy's default handler on one side. */
void proxy_forward_message_with(TcfChannel * channel, char ** fields, int count, ProxyItemCopy copy,
                                void * copy_arg, ProxyLogEnd log_end);
/* Number of proxies alive (test support). */
int proxy_count(void);

#ifdef __cplusplus
}
#endif

#endif
