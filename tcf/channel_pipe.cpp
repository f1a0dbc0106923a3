/* Named-pipe channel and server on abstract Unix-domain stream sockets. Framing is the TCP
 * channel's, except the raw-block header (3 3 and the length in 7-bit groups). Output goes from
 * a 16 KB window into the output queue; reads are worker requests, sends wait for the socket in the
 * event loop (socket_send.h). Pipe set-up (the
 * server's hand-over and the client's connect) runs on a thread of its own and posts its
 * result, so the dispatch thread never waits for a pipe peer. */
#include "channel_pipe.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "asyncreq.h"
#include "channel_bounds.h"
#include "channel_inbuf.h"
#include "channel_outbuf.h"
#include "errors.h"
#include "events.h"
#include "exceptions.h"
#include "json.h"
#include "memory.h"
#include "os.h"
#include "peer_servers.h"
#include "protocol.h"
#include "trace.h"

struct PipeServer;

struct PipeInstance {
    PipeServer * server;
    int index;
    int private_fd; /* the private connection of the channel this instance serves, or -1 */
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

struct PipeChannel {
    TcfChannel * channel;
    int lock_count;
    int read_fd;
    int write_fd;
    PipeInstance * instance;
    InputBuffer ibuf;
    int flush_events_pending;
    unsigned char obuf[PIPE_BUFFER_SIZE];
    OutputQueue oqueue;
    AsyncReq write_req;
    AsyncReq read_req;
    int read_pending;
    int message_posted;
    int delayed_flush; /* a flush held back by the peer's congestion level is posted */
    ChannelBounds bounds;
};

namespace {

constexpr int kTimeoutError = ERR_WIN32_BASE + 10060;
constexpr int kAccessDenied = ERR_WIN32_BASE + 5;
constexpr int kBrokenPipe = ERR_WIN32_BASE + 109;
constexpr int kInvalidName = ERR_WIN32_BASE + 123;
size_t pipe_ext_offset = 0;
std::atomic<unsigned> private_counter{0}; /* taken by hand-over threads */
int peer_name_counter = 0;

PipeChannel * record_of(TcfChannel * c) {
    return *static_cast<PipeChannel **>(channel_extension(c, pipe_ext_offset));
}

bool is_disconnected(PipeChannel * pc) { return pc->channel->state == CHANNEL_DISCONNECTED; }

/* ---- sockets ---- */

socklen_t abstract_address(const char * name, sockaddr_un * addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t n = strlen(name);
    if (n > sizeof addr->sun_path - 1) n = sizeof addr->sun_path - 1;
    memcpy(addr->sun_path + 1, name, n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

/* Only peers of our own user, or root, may use a pipe. */
bool peer_allowed(int fd) {
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == geteuid() || cred.uid == 0;
}

int socket_error(int e) { return os_set_socket_error(e); }

void close_fd(int & fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

/* A channel's descriptor, which the event loop may have watched. */
void close_watched(int & fd) {
    if (fd >= 0) event_unwatch(fd);
    close_fd(fd);
}

const char * pipe_name_of(PeerServer * peer) {
    return peer_server_get_attr(peer, "PipeName", PIPE_DEFAULT_NAME);
}

/* ---- channel ---- */

void channel_lock(TcfChannel * c, const char *) { record_of(c)->lock_count++; }
void channel_unlock(TcfChannel * c, const char *);
int channel_closed(TcfChannel * c) { return c->state == CHANNEL_DISCONNECTED; }

void end_output(PipeChannel * pc) {
    /* A half close: the peer still reads everything sent, then sees the end of file. */
    if (pc->write_fd >= 0) shutdown(pc->write_fd, SHUT_WR);
}

/* Bytes for the peer go into the output queue, within the channel's bounds. */
void queue_bytes(PipeChannel * pc, const void * bytes, size_t n) {
    if (n == 0 || is_disconnected(pc) || pc->write_fd < 0 || channel_bounds_output_stopped(&pc->bounds)) return;
    out_queue_append(&pc->oqueue, bytes, n);
    channel_bounds_output_queued(&pc->bounds);
}

/* The window is the whole output buffer while the channel is open; once it is closed the window
 * stays empty, so every write goes through pipe_write (which drops it) and nothing stores into
 * the buffer any more. */
void flush_window(PipeChannel * pc) {
    OutputStream * out = &pc->channel->output;
    queue_bytes(pc, pc->obuf, static_cast<size_t>(out->cur - pc->obuf));
    out->cur = pc->obuf;
    out->end = is_disconnected(pc) ? pc->obuf : pc->obuf + sizeof pc->obuf;
}

void delayed_flush_event(void * arg) {
    auto * pc = static_cast<PipeChannel *>(arg);
    pc->delayed_flush = 0;
    flush_window(pc);
    channel_unlock(pc->channel, nullptr);
}

void flush_event(void * arg) {
    auto * pc = static_cast<PipeChannel *>(arg);
    if (--pc->flush_events_pending > 0) return;
    int congestion = pc->channel->congestion;
    if (congestion > 0 && !is_disconnected(pc)) {
        /* The peer asked us to slow down: only this channel's flush waits, not the dispatch
         * thread. */
        if (!pc->delayed_flush) {
            pc->delayed_flush = 1;
            pc->lock_count++;
            post_event_delayed(delayed_flush_event, pc, static_cast<uint32_t>(congestion) * CONGESTION_DELAY_US);
        }
    } else if (!pc->delayed_flush) {
        flush_window(pc);
    }
    channel_unlock(pc->channel, nullptr);
}

void store(PipeChannel * pc, unsigned char b) {
    OutputStream * out = &pc->channel->output;
    if (out->cur >= out->end) flush_window(pc);
    *out->cur++ = b;
}

void pipe_write(OutputStream * out, int item) {
    PipeChannel * pc = record_of(reinterpret_cast<TcfChannel *>(reinterpret_cast<char *>(out) - offsetof(TcfChannel, output)));
    if (is_disconnected(pc)) return;
    if (item >= 0 && item != ESC) {
        store(pc, static_cast<unsigned char>(item));
        return;
    }
    store(pc, ESC);
    store(pc, item == ESC ? 0 : item == MARKER_EOM ? 1 : 2);
    if (item == MARKER_EOM && pc->flush_events_pending < 2) {
        if (pc->flush_events_pending++ == 0) pc->lock_count++;
        post_event_delayed(flush_event, pc, 0);
    }
}

void pipe_write_block(OutputStream * out, const char * bytes, size_t n) {
    PipeChannel * pc = record_of(reinterpret_cast<TcfChannel *>(reinterpret_cast<char *>(out) - offsetof(TcfChannel, output)));
    if (out->supports_zero_copy && n > PIPE_RAW_BLOCK_MIN) {
        if (is_disconnected(pc)) return;
        if (out->end - out->cur <= 8) flush_window(pc);
        store(pc, ESC);
        store(pc, ESC);
        size_t len = n;
        do {
            unsigned char g = len & 0x7f;
            len >>= 7;
            store(pc, static_cast<unsigned char>(len ? g | 0x80 : g));
        } while (len);
        flush_window(pc);
        queue_bytes(pc, bytes, n);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b > ESC && out->cur < out->end) *out->cur++ = b;
        else pipe_write(out, b);
    }
}

ssize_t pipe_splice_block(OutputStream * out, int fd, size_t size, int64_t * offset) {
    if (size == 0) return 0;
    char buf[PIPE_BUFFER_SIZE];
    if (size > sizeof buf) size = sizeof buf;
    ssize_t n = offset ? pread(fd, buf, size, *offset) : read(fd, buf, size);
    if (n <= 0) return n;
    if (offset) *offset += n;
    pipe_write_block(out, buf, static_cast<size_t>(n));
    return n;
}

void write_done(void * arg) {
    auto * pc = static_cast<PipeChannel *>(static_cast<AsyncReq *>(arg)->client_data);
    AsyncReq & r = pc->write_req;
    /* The queue may start the next send on the same request: its result is read first. */
    int error = r.error;
    out_queue_write_done(&pc->oqueue, error, error == 0 ? static_cast<size_t>(r.u.sio.rval) : 0);
    if (error) channel_bounds_send_failed(&pc->bounds, error);
    if (out_queue_is_empty(&pc->oqueue) && is_disconnected(pc)) end_output(pc);
    channel_unlock(pc->channel, nullptr);
}

void start_write(OutputBuffer * b) {
    auto * pc = reinterpret_cast<PipeChannel *>(reinterpret_cast<char *>(b->queue) - offsetof(PipeChannel, oqueue));
    AsyncReq & r = pc->write_req;
    r.done = write_done;
    r.client_data = pc;
    r.type = AsyncReqSend;
    r.u.sio.sock = pc->write_fd;
    r.u.sio.buf = b->data + b->written;
    r.u.sio.size = static_cast<int>(b->length - b->written);
    r.u.sio.flags = 0;
    pc->lock_count++;
    async_req_post(&r);
}

void read_done(void * arg);

void post_read_into(PipeChannel * pc, unsigned char * buf, size_t size) {
    if (pc->read_pending) return;
    pc->read_pending = 1;
    AsyncReq & r = pc->read_req;
    r.done = read_done;
    r.client_data = pc;
    r.type = AsyncReqRead;
    r.u.fio.fd = pc->read_fd;
    r.u.fio.buf = buf;
    r.u.fio.size = static_cast<int>(size);
    async_req_post(&r);
}

void read_done(void * arg) {
    auto * pc = static_cast<PipeChannel *>(static_cast<AsyncReq *>(arg)->client_data);
    pc->read_pending = 0;
    /* A read that got no worker has only its error set, not its result. */
    int64_t n = pc->read_req.error != 0 ? -1 : pc->read_req.u.fio.rval;
    if (n < 0) {
        if (!is_disconnected(pc)) log_trace(LOG_PROTOCOL, "Can't read from pipe: %s", errno_to_str(pc->read_req.error));
        n = 0;
    }
    if (!is_disconnected(pc)) {
        in_buffer_data_arrived(&pc->ibuf, static_cast<size_t>(n));
        channel_bounds_input_arrived();
        return;
    }
    /* Closed: drain what the peer still sends into the input ring, back at its initial size,
     * until the peer closes; then drop the read loop's hold. */
    in_buffer_shrink(&pc->ibuf);
    if (n > 0) post_read_into(pc, pc->ibuf.ring, pc->ibuf.size);
    else channel_unlock(pc->channel, nullptr);
}

void ibuf_post_read(InputBuffer * b, unsigned char * start, size_t size) {
    post_read_into(record_of(b->channel), start, size);
}

void ibuf_wait_read(InputBuffer * b) {
    PipeChannel * pc = record_of(b->channel);
    if (!pc->read_pending) return;
    cancel_event(read_done, &pc->read_req, 1);
    read_done(&pc->read_req);
}

int pipe_read(InputStream * in) {
    TcfChannel * c = reinterpret_cast<TcfChannel *>(reinterpret_cast<char *>(in) - offsetof(TcfChannel, input));
    return in_buffer_next_char(&record_of(c)->ibuf, 0);
}

int pipe_peek(InputStream * in) {
    TcfChannel * c = reinterpret_cast<TcfChannel *>(reinterpret_cast<char *>(in) - offsetof(TcfChannel, input));
    return in_buffer_next_char(&record_of(c)->ibuf, 1);
}

void message_event(void * arg);

void ibuf_trigger_message(InputBuffer * b) {
    PipeChannel * pc = record_of(b->channel);
    if (pc->message_posted) return;
    pc->message_posted = 1;
    post_event(message_event, pc);
}

void message_event(void * arg) {
    auto * pc = static_cast<PipeChannel *>(arg);
    TcfChannel * c = pc->channel;
    pc->message_posted = 0;
    int ready = in_buffer_message_ready(&pc->ibuf);
    if (ready > 0) {
        TrapFrame trap;
        if (!trap_call(trap, [&] {
                if (c->on_receive) c->on_receive(c);
                else dispatch_message(c);
            })) {
            log_trace(0, "Exception in message handler: %s", errno_to_str(trap.error));
            c->close(c, trap.error);
        }
        return;
    }
    if (ready < 0 && !is_disconnected(pc)) {
        if (channel_bounds_input_ended(&pc->bounds)) return;
        log_trace(LOG_PROTOCOL, "Pipe is close by remote peer, channel %#lx %s",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pc)), c->peer_name ? c->peer_name : "");
        channel_close(c);
    }
}

void pipe_start(TcfChannel * c) {
    notify_channel_created(c);
    if (c->on_connecting) {
        c->on_connecting(c);
    } else {
        log_trace(LOG_PROTOCOL, "channel server connecting");
        send_hello(c);
    }
    in_buffer_request_read(&record_of(c)->ibuf);
}

void pipe_close(TcfChannel * c, int error) {
    PipeChannel * pc = record_of(c);
    if (is_disconnected(pc)) return;
    in_buffer_reset(&pc->ibuf);
    if (pc->message_posted) {
        cancel_event(message_event, pc, 0);
        pc->message_posted = 0;
    }
    write_stream(&c->output, MARKER_EOS);
    write_error_field(&c->output, error);
    write_stream(&c->output, MARKER_EOM);
    flush_window(pc);
    c->state = CHANNEL_DISCONNECTED;
    flush_window(pc); /* empties the window */
    if (!pc->read_pending) {
        /* Draining what still arrives needs no ring grown for a long message. */
        in_buffer_shrink(&pc->ibuf);
        post_read_into(pc, pc->ibuf.ring, pc->ibuf.size);
    }
    if (out_queue_is_empty(&pc->oqueue)) end_output(pc);
    channel_bounds_closed(&pc->bounds);
    notify_channel_closed(c);
    notify_channel_disconnected(c);
    if (c->on_disconnected) {
        c->on_disconnected(c);
    } else {
        log_trace(LOG_PROTOCOL, "channel %#lx disconnected", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pc)));
        if (c->protocol) protocol_release(c->protocol);
    }
    c->protocol = nullptr;
}

void post_pending(TcfChannel * c) {
    PipeChannel * pc = record_of(c);
    if (pc->ibuf.message_count > 0) ibuf_trigger_message(&pc->ibuf);
}

int pending_count(TcfChannel * c) {
    PipeChannel * pc = record_of(c);
    return pc->message_posted ? pc->ibuf.message_count : 0;
}

void instance_arm(PipeInstance * inst);
void server_release(PipeServer * server);

void delete_channel(PipeChannel * pc) {
    TcfChannel * c = pc->channel;
    log_trace(LOG_PROTOCOL, "Deleting channel %#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pc)));
    out_queue_discard(&pc->oqueue);
    channel_bounds_remove(&pc->bounds);
    channel_leave_broadcast_group(c);
    close_watched(pc->read_fd);
    close_watched(pc->write_fd);
    if (PipeInstance * inst = pc->instance) {
        inst->private_fd = -1;
        inst->well_known_fd = -1;
        instance_arm(inst);
        server_release(inst->server);
    }
    channel_list_remove(c);
    in_buffer_free(&pc->ibuf);
    loc_free(c->peer_name);
    channel_free(c);
    loc_free(pc);
}

void channel_unlock(TcfChannel * c, const char *) {
    PipeChannel * pc = record_of(c);
    if (--pc->lock_count == 0) delete_channel(pc);
}

/* Nothing is ever written to the read connection, so it is shut down whole; the write connection
 * only when the output ends at once. */
void pipe_shut_down(TcfChannel * c, int how) {
    PipeChannel * pc = record_of(c);
    if (pc->read_fd >= 0) shutdown(pc->read_fd, SHUT_RDWR);
    if (how == SHUT_RDWR && pc->write_fd >= 0) shutdown(pc->write_fd, SHUT_RDWR);
}

const ChannelMethods pipe_methods = {
    .read = pipe_read,
    .peek = pipe_peek,
    .write = pipe_write,
    .write_block = pipe_write_block,
    .splice_block = pipe_splice_block,
    .start = pipe_start,
    .post_pending_message = post_pending,
    .pending_message_count = pending_count,
    .lock = channel_lock,
    .unlock = channel_unlock,
    .is_closed = channel_closed,
    .close = pipe_close,
};

/* ---- server ---- */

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
template <class Body> int start_thread(Body body) {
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
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch()).count());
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
        if (snprintf(h->name, sizeof h->name, "%s-%u", h->base, take_private_number(jump)) >= static_cast<int>(sizeof h->name)) {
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
    PipeChannel * pc = pipe_channel_new(inst->private_fd, inst->well_known_fd, inst);
    pc->channel->peer_name = loc_format("PIPE:%d", peer_name_counter++);
    server->head.new_connection(&server->head, pc->channel);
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
    const char * short_name = strncmp(name, PIPE_NAME_PREFIX, strlen(PIPE_NAME_PREFIX)) == 0
                                  ? name + strlen(PIPE_NAME_PREFIX) : name;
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

struct ConnectRequest {
    ChannelConnectCallback done;
    void * arg;
    char name[PIPE_MAX_NAME + 1];
    int well_known_fd;
    int private_fd;
    int error;
};

int connect_abstract(const char * name, int * error) {
    sockaddr_un addr;
    socklen_t len = abstract_address(name, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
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
    if (r->error != 0 || r->private_fd < 0) {
        close_fd(r->well_known_fd);
        close_fd(r->private_fd);
        int error = r->error ? r->error : ERR_UNSPECIFIED;
        ChannelConnectCallback done = r->done;
        void * done_arg = r->arg;
        delete r;
        done(done_arg, error, nullptr);
        return;
    }
    PipeChannel * pc = pipe_channel_new(r->well_known_fd, r->private_fd, nullptr);
    pc->channel->peer_name = loc_format("PIPE:%d", peer_name_counter++);
    ChannelConnectCallback done = r->done;
    void * done_arg = r->arg;
    delete r;
    done(done_arg, 0, pc->channel);
}

} // namespace

void pipe_channel_init(void) {
    pipe_ext_offset = channel_reserve_extension(sizeof(PipeChannel *));
}

const Transport pipe_transport = {"PIPE", pipe_server_create, pipe_connect};

PipeChannel * pipe_channel_new(int read_fd, int write_fd, PipeInstance * instance) {
    auto * pc = static_cast<PipeChannel *>(loc_alloc_zero(sizeof(PipeChannel)));
    TcfChannel * c = channel_alloc();
    *static_cast<PipeChannel **>(channel_extension(c, pipe_ext_offset)) = pc;
    pc->channel = c;
    pc->lock_count = 1;
    pc->read_fd = read_fd;
    pc->write_fd = write_fd;
    pc->instance = instance;
    c->incoming = instance != nullptr;
    c->state = CHANNEL_NEW;
    c->output.cur = pc->obuf;
    c->output.end = pc->obuf + sizeof pc->obuf;
    channel_set_methods(c, &pipe_methods);
    in_buffer_init(&pc->ibuf, c);
    pc->ibuf.post_read = ibuf_post_read;
    pc->ibuf.wait_read = ibuf_wait_read;
    pc->ibuf.trigger_message = ibuf_trigger_message;
    out_queue_init(&pc->oqueue);
    pc->oqueue.start_write = start_write;
    channel_bounds_add(&pc->bounds, c, &pc->oqueue, &pc->ibuf, pipe_shut_down);
    channel_list_add(c);
    return pc;
}

TcfChannel * pipe_channel_of(PipeChannel * pc) { return pc->channel; }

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

void pipe_connect(PeerServer * peer, ChannelConnectCallback done, void * arg) {
    auto * r = new ConnectRequest{done, arg, {}, -1, -1, 0};
    copy_string_bounded(r->name, pipe_name_of(peer), sizeof r->name);
    int error = start_thread([r] {
        connect_work(r);
        post_event(connect_done, r);
    });
    if (error != 0) {
        r->error = error;
        post_event(connect_done, r); /* done never runs before pipe_connect returns */
    }
}
