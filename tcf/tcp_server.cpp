/* TCP server and outgoing TCP connections: binding and listening, the permanent accept request,
 * publication of the server's addresses as peers (refreshed every 15 s), and outgoing connections,
 * whose name lookup and connect both run on workers. */
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include "asyncreq.h"
#include "channel_tcp.h"
#include "errors.h"
#include "events.h"
#include "memory.h"
#include "os.h"
#include "tcp_server.h"
#include "trace.h"

namespace {

constexpr socklen_t kAddrBufSize = 128;

struct TcpServer {
    ChannelServer head;
    int socket;
    unsigned char addr_buf[kAddrBufSize];
    socklen_t addr_size;
    ChannelLink refresh_link;
    AsyncReq accept_req;
    int closed;
};

/* One outgoing connection: first a worker resolves the host, then a worker connects, in slices of
 * TCP_CONNECT_SLICE_MS (the socket's send time-out bounds each blocking connect), so that an
 * abandoned attempt ends within one slice even when its abort comes before the connect has
 * started; an abandoned one reports nothing: its completions only free what it holds. */
struct TcpConnect {
    ChannelConnectCallback done;
    void * arg;
    struct sockaddr * addr;
    socklen_t addr_len;
    int socket;
    AsyncReq req;
    char * host; /* NULL: the loopback address */
    char * port;
    struct addrinfo hints;
    int abandoned;
    uint32_t connect_started; /* event_tick_now() of the first slice */
};

void free_connect(TcpConnect * conn) {
    if (conn->socket >= 0) os_closesocket(conn->socket);
    loc_free(conn->addr);
    loc_free(conn->host);
    loc_free(conn->port);
    loc_free(conn);
}

/* The socket's send time-out, which also bounds a blocking connect; 0 for none. -1 with the error
 * in errno on failure. */
int set_send_timeout(int sock, uint32_t ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return os_setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

/* Ends the attempt's part now: a connect in flight is aborted (shutting a connecting socket down
 * makes the worker's connect fail at once; one not yet started ends with its slice); the completion
 * that follows frees the record. */
void abandon_connect(void * arg) {
    TcpConnect * conn = (TcpConnect *)arg;
    conn->abandoned = 1;
    if (conn->socket >= 0) os_shutdown(conn->socket, SHUT_RDWR);
}

ChannelLink refresh_list;
bool refresh_timer_started = false;

TcpServer * server_of_refresh(ChannelLink * l) {
    return (TcpServer *)((char *)l - offsetof(TcpServer, refresh_link));
}

void refresh_tick(void *) {
    for (ChannelLink * l = refresh_list.next; l != &refresh_list; l = l->next) {
        TcpServer * s = server_of_refresh(l);
        refresh_peer_server(s->socket, s->head.peer);
    }
    post_event_delayed(refresh_tick, nullptr, TCP_REFRESH_PERIOD_US);
}

void free_server(TcpServer * s) {
    if (s->socket >= 0) os_closesocket(s->socket);
    loc_free(s);
}

void post_accept(TcpServer * s) {
    s->accept_req.u.acc.sock = s->socket;
    s->accept_req.u.acc.addr = (struct sockaddr *)s->addr_buf;
    s->accept_req.u.acc.addrlen = (int)kAddrBufSize;
    async_req_post(&s->accept_req);
}

void rearm_accept(void * arg) {
    TcpServer * s = (TcpServer *)arg;
    if (s->closed) {
        free_server(s);
        return;
    }
    post_accept(s);
}

void accept_done(void * arg) {
    AsyncReq * req = (AsyncReq *)arg;
    TcpServer * s = (TcpServer *)req->client_data;
    if (s->closed) {
        if (!req->error && req->u.acc.rval >= 0) os_closesocket(req->u.acc.rval);
        free_server(s);
        return;
    }
    if (req->error) {
        log_trace(0, "Socket accept failed: %s", errno_to_str(req->error));
        /* Failures such as running out of descriptors repeat at once: wait before retrying. */
        post_event_delayed(rearm_accept, s, TCP_ACCEPT_RETRY_US);
        return;
    }
    int sock = req->u.acc.rval;
    TcpChannel * tc = tcp_channel_new(sock, 1);
    if (tc == nullptr) {
        log_trace(0, "Cannot create channel for accepted connection: %s", errno_to_str(errno));
        os_closesocket(sock);
    } else {
        tcp_set_peer_address(tc, (struct sockaddr *)s->addr_buf, (socklen_t)req->u.acc.addrlen);
        if (s->head.new_connection != nullptr) s->head.new_connection(&s->head, tcp_channel_of(tc));
    }
    post_accept(s);
}

void tcp_server_close(ChannelServer * server) {
    TcpServer * s = (TcpServer *)server;
    if (s->closed) return;
    s->closed = 1;
    server_list_remove(server);
    channel_link_remove(&s->refresh_link);
    peer_server_delete(server->peer);
    server->peer = nullptr;
    /* Wakes the accept in flight; the socket is closed by its completion. */
    os_shutdown(s->socket, SHUT_RDWR);
}

void set_attr(PeerServer * ps, const char * name, const char * value) {
    peer_server_set_attr(ps, loc_strdup(name), loc_strdup(value));
}

PeerServer * copy_peer(PeerServer * src) {
    PeerServer * ps = peer_server_new();
    ps->flags = src->flags;
    for (uint32_t i = 0; i < src->count; i++) set_attr(ps, src->attrs[i].name, src->attrs[i].value);
    return ps;
}

void connect_done(void * arg) {
    AsyncReq * req = (AsyncReq *)arg;
    TcpConnect * conn = (TcpConnect *)req->client_data;
    if (conn->abandoned) {
        free_connect(conn);
        return;
    }
    int error = req->error;
    /* A slice that ran out reports "in progress" (the first) or "already in progress". */
    if (error == ERR_WIN32_BASE + OS_WSAEINPROGRESS || error == ERR_WIN32_BASE + OS_WSAEALREADY) {
        if (event_tick_now() - conn->connect_started < TCP_CONNECT_TIMEOUT_MS) {
            req->error = 0;
            async_req_post(req);
            return;
        }
        error = ERR_WIN32_BASE + OS_WSAETIMEDOUT;
    }
    if (error == 0 && set_send_timeout(conn->socket, 0) < 0) error = errno;
    if (error) {
        os_closesocket(conn->socket);
        conn->socket = -1;
        conn->done(conn->arg, error, nullptr);
    } else {
        TcpChannel * tc = tcp_channel_new(conn->socket, 0);
        if (tc == nullptr) {
            int err = errno;
            os_closesocket(conn->socket);
            conn->socket = -1;
            conn->done(conn->arg, err, nullptr);
        } else {
            conn->socket = -1; /* the channel's now */
            tcp_set_peer_address(tc, conn->addr, conn->addr_len);
            conn->done(conn->arg, 0, tcp_channel_of(tc));
        }
    }
    free_connect(conn);
}

/* Whether an IPv4 address is one of this host's own: the loopback net or the address of a local
 * interface. */
bool is_local_ipv4(uint32_t addr) {
    if ((ntohl(addr) >> 24) == 127) return true;
    struct ifaddrs * all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    bool local = false;
    for (struct ifaddrs * i = all; i != nullptr && !local; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        local = ((struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr == addr;
    }
    freeifaddrs(all);
    return local;
}

/* Whether a connection to addr would reach one of this server's own TCP listeners. The
 * any-address as a destination reaches this host (a listener on any local address). */
bool own_listener_address(const struct sockaddr * addr, socklen_t len) {
    if (addr->sa_family != AF_INET || len < sizeof(struct sockaddr_in)) return false;
    const struct sockaddr_in * to = (const struct sockaddr_in *)addr;
    bool to_any = to->sin_addr.s_addr == INADDR_ANY;
    if (refresh_list.next == nullptr) return false;
    for (ChannelLink * l = refresh_list.next; l != &refresh_list; l = l->next) {
        TcpServer * s = server_of_refresh(l);
        struct sockaddr_in bound;
        socklen_t bound_len = sizeof bound;
        if (s->closed || os_getsockname(s->socket, (struct sockaddr *)&bound, &bound_len) < 0) continue;
        if (bound.sin_family != AF_INET || bound.sin_port != to->sin_port) continue;
        if (to_any || bound.sin_addr.s_addr == to->sin_addr.s_addr) return true;
        if (bound.sin_addr.s_addr == INADDR_ANY && is_local_ipv4(to->sin_addr.s_addr)) return true;
    }
    return false;
}

/* The error of a connection that would come back to this server. */
int proxy_loop_error(const struct sockaddr * addr) {
    char host[INET_ADDRSTRLEN] = "";
    const struct sockaddr_in * to = (const struct sockaddr_in *)addr;
    inet_ntop(AF_INET, &to->sin_addr, host, sizeof host);
    log_trace(0, "Connection to %s:%d is this server's own address: proxy loop", host, ntohs(to->sin_port));
    return set_errno_fmt(ERR_WIN32_BASE + OS_WSAECONNREFUSED, "%s:%d is this server's own address (proxy loop)", host,
                         ntohs(to->sin_port));
}

struct AddrInfoList {
    struct addrinfo * list = nullptr;
    ~AddrInfoList() {
        if (list != nullptr) freeaddrinfo(list);
    }
};

/* The resolver's answer, on the dispatch thread: a socket for the first address that takes one,
 * then the connect request. */
void resolve_done(void * arg) {
    AsyncReq * req = (AsyncReq *)arg;
    TcpConnect * conn = (TcpConnect *)req->client_data;
    AddrInfoList res;
    res.list = req->u.gai.list;
    if (conn->abandoned) {
        free_connect(conn);
        return;
    }
    int error = req->error;
    if (error == 0 && req->u.gai.rval != 0) {
        errno = req->u.gai.sys_errno;
        error = set_gai_error(req->u.gai.rval);
    }
    if (error == 0) error = 2; /* no result at all */
    for (struct addrinfo * ai = res.list; ai != nullptr; ai = ai->ai_next) {
        if (own_listener_address(ai->ai_addr, ai->ai_addrlen)) {
            error = proxy_loop_error(ai->ai_addr);
            break;
        }
        int s = os_socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            error = errno;
            continue;
        }
        if (set_send_timeout(s, TCP_CONNECT_SLICE_MS) < 0) {
            error = errno;
            os_closesocket(s);
            continue;
        }
        conn->addr = (struct sockaddr *)loc_alloc(ai->ai_addrlen);
        memcpy(conn->addr, ai->ai_addr, ai->ai_addrlen);
        conn->addr_len = ai->ai_addrlen;
        conn->socket = s;
        conn->req = AsyncReq{};
        conn->req.type = AsyncReqConnect;
        conn->req.done = connect_done;
        conn->req.client_data = conn;
        conn->req.u.con.sock = s;
        conn->req.u.con.addr = conn->addr;
        conn->req.u.con.addrlen = (int)conn->addr_len;
        conn->connect_started = event_tick_now();
        async_req_post(&conn->req);
        return;
    }
    conn->done(conn->arg, error, nullptr);
    free_connect(conn);
}

/* Binds s to the address; with the default port taken, an IPv4 socket binds to any free port
 * instead. The error in *error when it fails. */
bool bind_listener(int s, const struct addrinfo * ai, bool default_port, int * error) {
    if (os_bind(s, ai->ai_addr, ai->ai_addrlen) == 0) return true;
    *error = errno;
    if (!default_port || ai->ai_family != AF_INET) return false;
    log_trace(0, "Cannot bind to default TCP port %d: %s", TCP_DEFAULT_PORT, errno_to_str(*error));
    struct sockaddr_in any = *(const struct sockaddr_in *)ai->ai_addr;
    any.sin_port = 0;
    if (os_bind(s, (struct sockaddr *)&any, sizeof(any)) == 0) return true;
    *error = errno;
    return false;
}

/* A socket listening on the first address of host and port (the default port when port is NULL)
 * that takes one; -1 with the error in errno. */
int open_listener(const char * host, const char * port) {
    bool default_port = port == nullptr;
    char default_text[16];
    snprintf(default_text, sizeof(default_text), "%d", TCP_DEFAULT_PORT);
    if (default_port) port = default_text;

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE;
    AddrInfoList res;
    int rc = getaddrinfo(host, port, &hints, &res.list);
    if (rc != 0) {
        log_trace(0, "getaddrinfo error: %s", gai_error_text(rc));
        set_gai_error(rc);
        return -1;
    }
    const char * stage = "create";
    int error = 0;
    for (struct addrinfo * ai = res.list; ai != nullptr; ai = ai->ai_next) {
        int s = os_socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            stage = "create";
            error = errno;
            continue;
        }
        int one = 1;
        os_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (!bind_listener(s, ai, default_port, &error)) {
            os_closesocket(s);
            stage = "bind";
            continue;
        }
        if (os_listen(s, TCP_LISTEN_BACKLOG) < 0) {
            error = errno;
            os_closesocket(s);
            stage = "listen on";
            continue;
        }
        return s;
    }
    log_trace(0, "Socket %s error: %s", stage, errno_to_str(error));
    set_errno_fmt(error, "Socket %s error", stage);
    return -1;
}

/* Sets the peer's Port to the one sock is bound to; false with the error in errno. */
bool record_bound_port(int sock, PeerServer * peer) {
    struct sockaddr_in bound;
    socklen_t len = sizeof(bound);
    if (os_getsockname(sock, (struct sockaddr *)&bound, &len) < 0) {
        int err = errno;
        log_trace(0, "getsockname error: %s", errno_to_str(err));
        errno = err;
        return false;
    }
    char port_text[16];
    snprintf(port_text, sizeof(port_text), "%d", ntohs(bound.sin_port));
    set_attr(peer, "Port", port_text);
    return true;
}

/* The server record of a listening socket: listed, published now and on every refresh, and
 * accepting. */
ChannelServer * start_server(int sock, PeerServer * peer) {
    TcpServer * s = (TcpServer *)loc_alloc_zero(sizeof(TcpServer));
    s->head.peer = peer;
    s->head.close = tcp_server_close;
    s->socket = sock;
    s->addr_size = kAddrBufSize;
    s->accept_req.type = AsyncReqAccept;
    s->accept_req.done = accept_done;
    s->accept_req.client_data = s;
    if (refresh_list.next == nullptr) channel_link_init(&refresh_list);
    if (!refresh_timer_started) {
        refresh_timer_started = true;
        post_event_delayed(refresh_tick, nullptr, TCP_REFRESH_PERIOD_US);
    }
    server_list_add(&s->head);
    channel_link_append(&refresh_list, &s->refresh_link);
    refresh_peer_server(sock, peer);
    post_accept(s);
    return &s->head;
}

} // namespace

extern "C" {

int list_ip_interfaces(int, int max, IpInterface * table) {
    struct ifaddrs * all = nullptr;
    if (getifaddrs(&all) != 0) {
        log_trace(0, "GetIpAddrTable() error: %u", (unsigned)errno);
        return 0;
    }
    int n = 0;
    for (struct ifaddrs * i = all; i != nullptr && n < max; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        uint32_t addr = ((struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr;
        if (addr == 0) continue;
        uint32_t mask = i->ifa_netmask ? ((struct sockaddr_in *)i->ifa_netmask)->sin_addr.s_addr : 0;
        table[n].addr = addr;
        table[n].mask = mask;
        n++;
    }
    freeifaddrs(all);
    return n;
}

void refresh_peer_server(int sock, PeerServer * peer) {
    struct sockaddr_in bound;
    socklen_t len = sizeof(bound);
    if (os_getsockname(sock, (struct sockaddr *)&bound, &len) < 0) {
        log_trace(0, "refresh_peer_server: getsockname error: %s", errno_to_str(errno));
        return;
    }
    IpInterface ifs[TCP_MAX_INTERFACES];
    int n = list_ip_interfaces(sock, TCP_MAX_INTERFACES, ifs);
    const char * transport = peer_server_get_attr(peer, "TransportName", "TCP");
    const char * port = peer_server_get_attr(peer, "Port", "");
    uint32_t bound_addr = bound.sin_addr.s_addr;
    for (int i = n - 1; i >= 0; i--) {
        if (bound_addr != INADDR_ANY && (ifs[i].addr & ifs[i].mask) != (bound_addr & ifs[i].mask))
            continue;
        char host[INET_ADDRSTRLEN];
        struct in_addr a;
        a.s_addr = ifs[i].addr;
        inet_ntop(AF_INET, &a, host, sizeof(host));
        PeerServer * ps = copy_peer(peer);
        peer_server_set_attr(ps, loc_strdup("ID"), loc_format("%s:%s:%s", transport, host, port));
        set_attr(ps, "Host", host);
        set_attr(ps, "Port", port);
        peer_server_publish(ps, TCP_PEER_LIFETIME);
    }
}

ChannelServer * tcp_server_create(PeerServer * peer) {
    const char * host = peer_server_get_attr(peer, "Host", nullptr);
    const char * port = peer_server_get_attr(peer, "Port", nullptr);
    int sock = open_listener(host, port);
    if (sock < 0) return nullptr;
    if (!record_bound_port(sock, peer)) {
        int err = errno;
        os_closesocket(sock);
        errno = err;
        return nullptr;
    }
    return start_server(sock, peer);
}

ConnectAttempt tcp_connect(PeerServer * peer, ChannelConnectCallback done, void * arg) {
    const char * host = peer_server_get_attr(peer, "Host", nullptr);
    const char * port = peer_server_get_attr(peer, "Port", nullptr);
    char default_text[16];
    snprintf(default_text, sizeof(default_text), "%d", TCP_DEFAULT_PORT);
    if (port == nullptr) port = default_text;
    /* The host is the client's choice: its lookup may wait on a name server, so a worker does it
     * and done always runs later, on the dispatch thread. */
    TcpConnect * conn = (TcpConnect *)loc_alloc_zero(sizeof(TcpConnect));
    conn->done = done;
    conn->arg = arg;
    conn->socket = -1;
    conn->host = host != nullptr ? loc_strdup(host) : nullptr;
    conn->port = loc_strdup(port);
    conn->hints.ai_family = AF_INET;
    conn->hints.ai_socktype = SOCK_STREAM;
    conn->hints.ai_protocol = IPPROTO_TCP;
    conn->req.type = AsyncReqGetAddrInfo;
    conn->req.done = resolve_done;
    conn->req.client_data = conn;
    conn->req.u.gai.host = conn->host;
    conn->req.u.gai.port = conn->port;
    conn->req.u.gai.hints = &conn->hints;
    async_req_post(&conn->req);
    return ConnectAttempt{abandon_connect, conn};
}

const Transport tcp_transport = {"TCP", tcp_server_create, tcp_connect};

} // extern "C"
