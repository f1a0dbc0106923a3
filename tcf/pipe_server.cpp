/* Named-pipe server and client connect (see pipe_server.h). Pipe set-up (the server's hand-over and
 * the client's connect) runs on a thread of its own and posts its result, so the dispatch thread
 * never waits for a pipe peer. */
#include "pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "asyncreq.h"
#include "errors.h"
#include "events.h"
#include "memory.h"
#include "os.h"
#include "peer_servers.h"
#include "trace.h"

/* A kernel interface newer than the C library's headers. */
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77 /* Linux 6.5 */
#endif

struct PipeServer;

struct PipeInstance {
    PipeServer * server;
    int index;
    int private_fd;    /* the private connection of the channel this instance serves, or -1 */
    int well_known_fd; /* the accepted well-known connection, or -1 */
    AsyncReq connect_req;
};

struct PipeServer {
    ChannelServer head;
    int closed;
    int listen_fd;
    int busy; /* accept requests, hand-overs and channels still using the record */
    char name[PIPE_MAX_NAME + 1];
    PipeInstance instances[PIPE_INSTANCES];
};

namespace {

constexpr int kTimeoutError = ERR_WIN32_BASE + 10060;
constexpr int kAccessDenied = ERR_WIN32_BASE + 5;
constexpr int kBrokenPipe = ERR_WIN32_BASE + 109;
constexpr int kConnectionRefused = ERR_WIN32_BASE + OS_WSAECONNREFUSED;
constexpr int kInvalidName = ERR_WIN32_BASE + 123;
std::atomic<unsigned> private_counter{0}; /* taken by hand-over threads */
int peer_name_counter = 0;                /* server and client channels draw from it alike */

/* ---- sockets ---- */

socklen_t abstract_address(const char * name, sockaddr_un * addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t n = strlen(name);
    if (n > sizeof addr->sun_path - 1) n = sizeof addr->sun_path - 1;
    memcpy(addr->sun_path + 1, name, n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

/* How many pids the "NSpid:" line of a /proc text gives: one per pid namespace from /proc's own
 * down to the process's. 0 when the text cannot be read, has no such line, or the process has
 * ended (its pid reads as 0 or -1). */
int nspid_levels(const char * path) {
    int f = open(path, O_RDONLY | O_CLOEXEC);
    if (f < 0) return 0;
    char text[4096];
    ssize_t n = read(f, text, sizeof text - 1);
    close(f);
    if (n <= 0) return 0;
    text[n] = '\0';
    char * line = strstr(text, "\nNSpid:");
    if (line == nullptr) return 0;
    line += strlen("\nNSpid:");
    /* Only this line counts: strtol would skip its end and read on into the next one. */
    char * end = strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    int levels = 0;
    for (;;) {
        char * next;
        long pid = strtol(line, &next, 10);
        if (next == line) break;
        if (levels == 0 && pid <= 0) return 0;
        levels++;
        line = next;
    }
    return levels;
}

/* Whether the socket's peer process (pid from SO_PEERCRED) is in our pid namespace. A container
 * runs as root in the host's user and network namespaces, so it reaches our abstract names as
 * uid 0, but in a pid namespace of its own: that root is not ours. The peer is in ours when its
 * "NSpid:" line names one pid only. That line is read from a pidfd of the peer where the kernel
 * gives one (it cannot name another process), else from /proc/<pid>/status; neither needs any
 * right over the peer, so a brelt of any user can tell. A peer that cannot be read is foreign. */
bool peer_in_our_pid_namespace(int fd, pid_t pid) {
    char path[64];
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0) {
        snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
        int levels = nspid_levels(path);
        close(pidfd);
        return levels == 1;
    }
    if (errno != ENOPROTOOPT) return false;
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    return nspid_levels(path) == 1;
}

/* Only peers of our own user, or root of our own pid namespace, may use a pipe. */
bool peer_allowed(int fd) {
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (cred.uid == 0) return peer_in_our_pid_namespace(fd, cred.pid);
    return cred.uid == geteuid();
}

int socket_error(int e) {
    return os_set_socket_error(e);
}

void close_fd(int & fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

const char * pipe_name_of(PeerServer * peer) {
    return peer_server_get_attr(peer, "PipeName", PIPE_DEFAULT_NAME);
}

/* ---- server ---- */

void instance_arm(PipeInstance * inst);

void server_release(PipeServer * server) {
    if (--server->busy > 0 || !server->closed) return;
    close_fd(server->listen_fd);
    loc_free(server);
}

void instance_connected(void * arg);

void instance_rearm_event(void * arg) {
    auto * inst = static_cast<PipeInstance *>(arg);
    instance_arm(inst);
    server_release(inst->server);
}

/* Runs body on a detached thread of its own; 0, or the error when no thread can be started
 * (out of memory, or the process's thread limit reached), which fails only this one request. */
template <class Body>
int start_thread(Body body) {
    try {
        std::thread(std::move(body)).detach();
        return 0;
    } catch (const std::system_error & e) {
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

void instance_arm(PipeInstance * inst) {
    PipeServer * server = inst->server;
    if (server->closed) return;
    AsyncReq & r = inst->connect_req;
    memset(&r, 0, sizeof r);
    r.done = instance_connected;
    r.client_data = inst;
    r.type = AsyncReqConnectPipe;
    r.u.pipe.handle = server->listen_fd;
    r.u.pipe.conn = -1;
    server->busy++;
    async_req_post(&r);
}

struct HandOver {
    PipeInstance * inst;
    int well_known_fd;
    int private_fd;
    int error;
    char base[PIPE_MAX_NAME + 1]; /* the well-known name the private names are made from */
    char name[PIPE_MAX_NAME + 1];
};

uint64_t monotonic_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

/* The number of the next private name: the counter's next value, or after a collision a random
 * value further on. The plain sequence is predictable, so anyone may hold any number of its next
 * names; a random jump lands where nobody can have bound in advance. */
unsigned take_private_number(bool jump) {
    unsigned step = 1;
    if (jump) {
        unsigned r = 0;
        if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
            r = static_cast<unsigned>(monotonic_ms() * 2654435761u);
        }
        step += r;
    }
    return private_counter.fetch_add(step) + step - 1;
}

/* Opens a private name that nobody else holds and nobody has connected to yet, moving on to
 * another name when one is taken. Returns the listening socket, or -1 with h->error set. */
int open_private_name(HandOver * h) {
    bool jump = false;
    for (int tries = 0; tries < PIPE_NAME_TRIES; tries++, jump = true) {
        /* The well-known name is short enough for any number (pipe_server_create checks it). */
        if (snprintf(h->name, sizeof h->name, "%s-%u", h->base, take_private_number(jump)) >=
            static_cast<int>(sizeof h->name)) {
            h->error = kInvalidName;
            return -1;
        }
        sockaddr_un addr;
        socklen_t len = abstract_address(h->name, &addr);
        int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (lfd < 0) {
            h->error = socket_error(errno);
            return -1;
        }
        if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(lfd, PIPE_INSTANCES) != 0) {
            int e = errno;
            close(lfd);
            h->error = socket_error(e);
            if (e == EADDRINUSE) continue;
            return -1;
        }
        pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, 0) == 0) {
            h->error = 0;
            return lfd;
        }
        /* Connected before anyone was told the name: not our client, and the name is known. */
        h->error = ERR_PROTOCOL_FORMAT;
        close(lfd);
    }
    return -1;
}

/* Waits for the announced client within the hand-over limit. Connections of users we do not
 * serve are dropped, so one who races the client to the name cannot take its place. */
int accept_client(int lfd, int * error) {
    uint64_t deadline = monotonic_ms() + PIPE_HANDOVER_TIMEOUT_MS;
    for (;;) {
        uint64_t now = monotonic_ms();
        if (now >= deadline) {
            *error = kTimeoutError;
            return -1;
        }
        pollfd p = {lfd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(deadline - now));
        if (r < 0 && errno != EINTR) {
            *error = socket_error(errno);
            return -1;
        }
        if (r <= 0) continue;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
            *error = socket_error(errno);
            return -1;
        }
        if (peer_allowed(fd)) return fd;
        close(fd);
    }
}

/* Worker side of the hand-over: open a private name, announce it, wait for the client. */
void hand_over_work(HandOver * h) {
    int lfd = open_private_name(h);
    if (lfd < 0) return;
    size_t n = strlen(h->name) + 1;
    if (send(h->well_known_fd, h->name, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
        h->error = socket_error(errno);
        close(lfd);
        return;
    }
    h->private_fd = accept_client(lfd, &h->error);
    close(lfd);
}

void hand_over_done(void * arg) {
    auto * h = static_cast<HandOver *>(arg);
    PipeInstance * inst = h->inst;
    PipeServer * server = inst->server;
    if (server->closed || h->error != 0) {
        if (!server->closed) log_trace(0, "Cannot connect pipe: %s", errno_to_str(h->error));
        close_fd(h->private_fd);
        close_fd(h->well_known_fd);
        delete h;
        instance_arm(inst);
        server_release(server);
        return;
    }
    inst->private_fd = h->private_fd;
    inst->well_known_fd = h->well_known_fd;
    delete h;
    TcfChannel * c = pipe_channel_of(pipe_channel_new(inst->private_fd, inst->well_known_fd, inst));
    c->peer_name = loc_format("PIPE:%d", peer_name_counter++);
    server->head.new_connection(&server->head, c);
}

void instance_connected(void * arg) {
    auto * inst = static_cast<PipeInstance *>(static_cast<AsyncReq *>(arg)->client_data);
    PipeServer * server = inst->server;
    AsyncReq & r = inst->connect_req;
    int fd = r.u.pipe.rval ? r.u.pipe.conn : -1;
    if (server->closed || fd < 0) {
        if (fd >= 0) close(fd);
        if (!server->closed) {
            log_trace(0, "Cannot connect pipe: %s", errno_to_str(r.error));
            /* Failures such as running out of descriptors repeat at once: retry later, without
             * holding up the dispatch thread meanwhile. */
            server->busy++;
            post_event_delayed(instance_rearm_event, inst, PIPE_ACCEPT_RETRY_US);
        }
        server_release(server);
        return;
    }
    if (!peer_allowed(fd)) {
        log_trace(0, "Cannot connect pipe: %s", errno_to_str(kAccessDenied));
        close(fd);
        instance_arm(inst);
        server_release(server);
        return;
    }
    auto * h = new HandOver{inst, fd, -1, 0, {}, {}};
    copy_string_bounded(h->base, server->name, sizeof h->base);
    /* The server stays busy until hand_over_done runs. */
    int error = start_thread([h] {
        hand_over_work(h);
        post_event(hand_over_done, h);
    });
    if (error != 0) {
        h->error = error;
        hand_over_done(h);
    }
}

void pipe_server_close(ChannelServer * head) {
    auto * server = reinterpret_cast<PipeServer *>(head);
    if (server->closed) return;
    server->closed = 1;
    server_list_remove(head);
    peer_server_delete(head->peer);
    head->peer = nullptr;
    /* Wakes the workers blocked in accept; the descriptor is closed with the last of them. */
    shutdown(server->listen_fd, SHUT_RDWR);
    server->busy++;
    server_release(server);
}

void publish_peer(PeerServer * peer, const char * name) {
    PeerServer * ps = peer_server_new();
    ps->flags = peer->flags;
    for (uint32_t i = 0; i < peer->count; i++) {
        peer_server_set_attr(ps, loc_strdup(peer->attrs[i].name), loc_strdup(peer->attrs[i].value));
    }
    const char * short_name =
        strncmp(name, PIPE_NAME_PREFIX, strlen(PIPE_NAME_PREFIX)) == 0 ? name + strlen(PIPE_NAME_PREFIX) : name;
    char * id = loc_format("%s:%s", peer_server_get_attr(peer, "TransportName", "PIPE"), short_name);
    if (strlen(id) > 255) id[255] = 0;
    for (char * p = id; *p; p++) {
        if (*p == '/') *p = '|';
    }
    peer_server_set_attr(ps, loc_strdup("ID"), id);
    peer_server_set_attr(ps, loc_strdup("PipeName"), loc_strdup(name));
    peer_server_publish(ps, PS_LIFETIME_FOREVER);
}

/* ---- client connect ---- */

/* A client connect; its thread ends within its time limits whether or not the attempt has been
 * abandoned meanwhile (dispatch thread), and an abandoned one reports nothing. */
struct ConnectRequest {
    ChannelConnectCallback done;
    void * arg;
    char name[PIPE_MAX_NAME + 1];
    int well_known_fd;
    int private_fd;
    int error;
    int abandoned;
};

/* Sets the socket's send time-out, which also bounds a blocking connect; 0 for none. */
bool set_send_timeout(int fd, int ms) {
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

int connect_abstract(const char * name, int * error) {
    sockaddr_un addr;
    socklen_t len = abstract_address(name, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    /* A listener that never accepts must not hold the connect for ever. */
    if (fd < 0 || !set_send_timeout(fd, PIPE_HANDOVER_TIMEOUT_MS) ||
        connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || !set_send_timeout(fd, 0)) {
        *error = socket_error(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    if (!peer_allowed(fd)) {
        *error = kAccessDenied;
        close(fd);
        return -1;
    }
    return fd;
}

/* Reads the private name, ended by a 0 byte, within the hand-over limit. */
bool read_private_name(int fd, char * buf, int * error) {
    size_t got = 0;
    while (got < PIPE_MAX_NAME) {
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, PIPE_HANDOVER_TIMEOUT_MS);
        if (r <= 0) {
            *error = r == 0 ? kTimeoutError : socket_error(errno);
            return false;
        }
        ssize_t n = recv(fd, buf + got, 1, 0);
        if (n <= 0) {
            *error = n == 0 ? kBrokenPipe : socket_error(errno);
            return false;
        }
        if (buf[got] == 0) return true;
        got++;
    }
    *error = ERR_PROTOCOL_FORMAT;
    return false;
}

void connect_work(ConnectRequest * r) {
    r->well_known_fd = connect_abstract(r->name, &r->error);
    if (r->well_known_fd < 0) return;
    char priv[PIPE_MAX_NAME + 1];
    if (!read_private_name(r->well_known_fd, priv, &r->error)) return;
    r->private_fd = connect_abstract(priv, &r->error);
}

void connect_done(void * arg) {
    auto * r = static_cast<ConnectRequest *>(arg);
    if (r->abandoned || r->error != 0 || r->private_fd < 0) {
        close_fd(r->well_known_fd);
        close_fd(r->private_fd);
        int error = r->error ? r->error : ERR_UNSPECIFIED;
        ChannelConnectCallback done = r->abandoned ? nullptr : r->done;
        void * done_arg = r->arg;
        delete r;
        if (done != nullptr) done(done_arg, error, nullptr);
        return;
    }
    TcfChannel * c = pipe_channel_of(pipe_channel_new(r->well_known_fd, r->private_fd, nullptr));
    c->peer_name = loc_format("PIPE:%d", peer_name_counter++);
    ChannelConnectCallback done = r->done;
    void * done_arg = r->arg;
    delete r;
    done(done_arg, 0, c);
}

void abandon_connect(void * arg) {
    static_cast<ConnectRequest *>(arg)->abandoned = 1;
}

/* Whether name is the well-known name of one of this server's own pipe servers. */
bool own_pipe_name(const char * name) {
    for (ChannelServer * s = server_list_first(); s != nullptr; s = server_list_next(s)) {
        if (s->close != pipe_server_close) continue;
        auto * server = reinterpret_cast<PipeServer *>(s);
        if (!server->closed && strcmp(server->name, name) == 0) return true;
    }
    return false;
}

} // namespace

const Transport pipe_transport = {"PIPE", pipe_server_create, pipe_connect};

ChannelServer * pipe_server_create(PeerServer * peer) {
    const char * name = pipe_name_of(peer);
    if (strlen(name) > PIPE_MAX_NAME - 12) {
        errno = kInvalidName;
        return nullptr;
    }
    sockaddr_un addr;
    socklen_t len = abstract_address(name, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, PIPE_INSTANCES) != 0) {
        int e = errno;
        if (fd >= 0) close(fd);
        os_set_socket_error(e);
        return nullptr;
    }
    auto * server = static_cast<PipeServer *>(loc_alloc_zero(sizeof(PipeServer)));
    server->head.peer = peer;
    server->head.close = pipe_server_close;
    server->listen_fd = fd;
    copy_string_bounded(server->name, name, sizeof server->name);
    server_list_add(&server->head);
    for (int i = 0; i < PIPE_INSTANCES; i++) {
        PipeInstance & inst = server->instances[i];
        inst.server = server;
        inst.index = i;
        inst.private_fd = -1;
        inst.well_known_fd = -1;
        instance_arm(&inst);
    }
    publish_peer(peer, name);
    return &server->head;
}

ConnectAttempt pipe_connect(PeerServer * peer, ChannelConnectCallback done, void * arg) {
    auto * r = new ConnectRequest{done, arg, {}, -1, -1, 0, 0};
    copy_string_bounded(r->name, pipe_name_of(peer), sizeof r->name);
    ConnectAttempt attempt = {abandon_connect, r};
    if (own_pipe_name(r->name)) {
        log_trace(0, "Connection to pipe %s is this server's own: proxy loop", r->name);
        r->error = set_errno_fmt(kConnectionRefused, "Pipe %s is this server's own (proxy loop)", r->name);
        post_event(connect_done, r); /* done never runs before pipe_connect returns */
        return attempt;
    }
    int error = start_thread([r] {
        connect_work(r);
        post_event(connect_done, r);
    });
    if (error != 0) {
        r->error = error;
        post_event(connect_done, r);
    }
    return attempt;
}

void pipe_instance_released(PipeInstance * inst) {
    inst->private_fd = -1;
    inst->well_known_fd = -1;
    instance_arm(inst);
    server_release(inst->server);
}
