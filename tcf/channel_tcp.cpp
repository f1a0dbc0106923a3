/* TCP channel kind. Receives and sends are asynchronous requests that wait for the socket in the
 * event loop (socket_receive.h, socket_send.h); every completion runs on the dispatch thread. */
#include <errno.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <unordered_map>

#include "asyncreq.h"
#include "channel_bounds.h"
#include "channel_inbuf.h"
#include "channel_outbuf.h"
#include "channel_tcp.h"
#include "errors.h"
#include "events.h"
#include "exceptions.h"
#include "json.h"
#include "memory.h"
#include "os.h"
#include "protocol.h"
#include "trace.h"

// Carries framed messages over one TCP socket, and lives as long as its lock count is above zero.
// Outgoing bytes gather in one output buffer, escaped or as raw blocks; a flush, normally run by
// events posted at the end of a message, hands that buffer to a queue that sends through a single
// request. Incoming bytes land in the ring of the input buffer, which asks for receives and
// triggers the event that runs the message handler. Closing sends a last end-of-stream message,
// shuts the write side once the queue is empty and drains input until the receive ends, which
// gives up the creation reference.
struct TcpChannel {
    TcfChannel * channel;
    int socket;
    struct sockaddr * addr;
    socklen_t addr_len;
    // Starts at 1 for the receive side. Each send in flight, each run of flush events, a delayed
    // flush and each outside tcp_lock add one; the record is deleted when it returns to 0.
    int lock_count;
    // Nonzero while rd_req is in use. There is one request, so there can be one receive at a time.
    int read_pending;
    unsigned char * read_buf;
    size_t read_size;
    InputBuffer ibuf;
    // The buffer that output.cur and output.end point into; whoever replaces it must reset both.
    OutputBuffer * obuf;
    // Number of flush_event calls posted and not yet run, 0 to 2. The whole run from 0 back to 0
    // holds one lock.
    int flush_pending;
    int messages_since_flush;
    // First payload byte of the open raw block, NULL when none is open. Its header sits in the
    // four bytes before it and has no valid length until close_raw_block fills it in.
    unsigned char * raw_block;
    OutputQueue queue;
    AsyncReq wr_req;
    AsyncReq rd_req;
    int delayed_flush;
    ChannelBounds bounds;
    struct sockaddr_storage local; /* this side's endpoint; local_len 0 when unknown */
    socklen_t local_len;
    // A pointer because the record is allocated as zeroed memory and freed without a destructor;
    // unindex deletes the string.
    std::string * endpoints; /* this connection's key in the endpoint index, NULL when not in it */
};

namespace {

constexpr size_t kRawHeader = 4;
// A raw block is opened or extended byte by byte only while more than this much room is left, so a
// header is not spent on a few bytes at the end of a buffer.
constexpr ptrdiff_t kRawMinRoom = 32;
constexpr size_t kSpliceChunk = 16384;

// Means nothing until tcp_ext_reserved is true.
size_t tcp_ext_offset = 0;
bool tcp_ext_reserved = false;

/* TCP channels by their two endpoints (this side's, then the peer's), so that the other end of a
 * connection between two of this server's own channels is found without visiting the others. */
std::unordered_map<std::string, TcpChannel *> & by_endpoints() {
    static std::unordered_map<std::string, TcpChannel *> index;
    return index;
}

// Valid for TCP channels only, as the slot is filled in by tcp_channel_new; for a channel of
// unknown kind use tcp_channel_record.
TcpChannel * record_of(TcfChannel * c) {
    return *(TcpChannel **)channel_extension(c, tcp_ext_offset);
}
// The stream is embedded in its channel, so subtracting the member's offset gives the channel, and
// its extension slot the record. The three functions below step back from other embedded members
// in the same way.
TcpChannel * record_of_out(OutputStream * out) {
    return record_of((TcfChannel *)((char *)out - offsetof(TcfChannel, output)));
}
TcpChannel * record_of_in(InputStream * in) {
    return record_of((TcfChannel *)((char *)in - offsetof(TcfChannel, input)));
}
TcpChannel * record_of_queue(OutputQueue * q) {
    return (TcpChannel *)((char *)q - offsetof(TcpChannel, queue));
}
TcpChannel * record_of_ibuf(InputBuffer * b) {
    return (TcpChannel *)((char *)b - offsetof(TcpChannel, ibuf));
}
/* Appends an IPv4 or IPv6 endpoint's family, port and address; false for other families. */
bool append_endpoint(std::string & key, const struct sockaddr * a, socklen_t len) {
    if (a == nullptr || len == 0) return false;
    if (a->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const sockaddr_in * in4 = (const sockaddr_in *)a;
        key.push_back('4');
        key.append((const char *)&in4->sin_port, sizeof in4->sin_port);
        key.append((const char *)&in4->sin_addr, sizeof in4->sin_addr);
        return true;
    }
    if (a->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const sockaddr_in6 * in6 = (const sockaddr_in6 *)a;
        key.push_back('6');
        key.append((const char *)&in6->sin6_port, sizeof in6->sin6_port);
        key.append((const char *)&in6->sin6_addr, sizeof in6->sin6_addr);
        return true;
    }
    return false;
}

/* The key of a connection seen from one side: that side's endpoint, then the other's; "" when
 * either is unknown. */
std::string endpoints_key(const struct sockaddr * near, socklen_t near_len, const struct sockaddr * far,
                          socklen_t far_len) {
    std::string key;
    if (!append_endpoint(key, near, near_len) || !append_endpoint(key, far, far_len)) return std::string();
    return key;
}

void unindex(TcpChannel * tc) {
    if (tc->endpoints == nullptr) return;
    auto it = by_endpoints().find(*tc->endpoints);
    // A later channel with the same endpoints may have taken over the entry, so it is erased only
    // if it still points to this record.
    if (it != by_endpoints().end() && it->second == tc) by_endpoints().erase(it);
    delete tc->endpoints;
    tc->endpoints = nullptr;
}

// Must run again whenever the peer address changes. The old key is removed first, because
// afterwards it could no longer be found from the record. With an unknown endpoint the channel
// simply stays out of the index.
void index_endpoints(TcpChannel * tc) {
    unindex(tc);
    std::string key = endpoints_key((struct sockaddr *)&tc->local, tc->local_len, tc->addr, tc->addr_len);
    if (key.empty()) return;
    by_endpoints()[key] = tc;
    tc->endpoints = new std::string(std::move(key));
}

unsigned long addr_of(const void * p) { return (unsigned long)(uintptr_t)p; }

void tcp_lock(TcfChannel * c, const char *);
void tcp_unlock(TcfChannel * c, const char *);
void tcp_close(TcfChannel * c, int error);

// Reached through tcp_unlock when the last reference goes. What refers to the record from outside,
// such as the index and the bounds, is detached before the memory is freed, and the record itself
// goes last because the steps before it still read its fields.
void delete_channel(TcpChannel * tc) {
    TcfChannel * c = tc->channel;
    log_trace(LOG_PROTOCOL, "Deleting channel %#lx", addr_of(tc));
    unindex(tc);
    channel_bounds_remove(&tc->bounds);
    channel_leave_broadcast_group(c);
    if (tc->socket >= 0) {
        // The watch is dropped before the descriptor is closed, since the system may give the same
        // number to a new socket right away.
        event_unwatch(tc->socket);
        os_closesocket(tc->socket);
        tc->socket = -1;
    }
    channel_list_remove(c);
    out_queue_discard(&tc->queue);
    out_queue_return_buffer(tc->obuf);
    in_buffer_free(&tc->ibuf);
    loc_free(c->peer_name);
    loc_free(tc->addr);
    channel_free(c);
    loc_free(tc);
}

// Writes the length into the header left open by tcp_write, low 7 bits first with the top bit set,
// then the rest. For n = 300 the bytes are 0xAC (44 + 128) and 2, and 44 + 2 * 128 = 300. The mask
// 0xFF lets bit 7 through, but that bit is set in any case. An empty block takes its header back.
void close_raw_block(TcpChannel * tc) {
    OutputStream * out = &tc->channel->output;
    size_t n = (size_t)(out->cur - tc->raw_block);
    if (n == 0) {
        out->cur -= kRawHeader;
    } else {
        tc->raw_block[-2] = (unsigned char)((n & 0xFF) | 0x80);
        tc->raw_block[-1] = (unsigned char)(n >> 7);
    }
    tc->raw_block = nullptr;
}

// The raw block is closed first because its length must be in the buffer before it is queued, and
// closing can move cur. After a disconnect, or once the bounds have stopped output, the bytes are
// dropped and the same buffer is filled again from its start.
void tcp_flush(TcpChannel * tc) {
    OutputStream * out = &tc->channel->output;
    if (tc->raw_block != nullptr) close_raw_block(tc);
    OutputBuffer * b = tc->obuf;
    size_t used = (size_t)(out->cur - b->data);
    if (used == 0) return;
    if (tc->channel->state != CHANNEL_DISCONNECTED && !channel_bounds_output_stopped(&tc->bounds)) {
        b->length = used;
        out_queue_append_buffer(&tc->queue, b);
        // The queue holds the old buffer from here on, so filling continues in a fresh one.
        tc->obuf = out_queue_take_buffer();
        channel_bounds_output_queued(&tc->bounds);
    }
    out->cur = tc->obuf->data;
    out->end = tc->obuf->data + OUTPUT_BUFFER_SIZE;
    tc->messages_since_flush = 0;
}

void put_byte(TcpChannel * tc, unsigned char b) {
    OutputStream * out = &tc->channel->output;
    if (out->cur >= out->end) tcp_flush(tc);
    *out->cur++ = b;
}

void delayed_flush_event(void * arg) {
    TcpChannel * tc = (TcpChannel *)arg;
    tc->delayed_flush = 0;
    tcp_flush(tc);
    tcp_unlock(tc->channel, nullptr);
}

// Up to two of these are posted for a burst. The first flushes only if more than three messages
// have gathered, otherwise it leaves them to the second, so short messages written close together
// share a buffer. The last one flushes, or defers to the delayed flush, and releases the lock
// taken when the run began.
void flush_event(void * arg) {
    TcpChannel * tc = (TcpChannel *)arg;
    if (--tc->flush_pending > 0) {
        if (tc->messages_since_flush > 3) tcp_flush(tc);
        return;
    }
    int congestion = tc->channel->congestion;
    if (congestion > 0 && tc->channel->state != CHANNEL_DISCONNECTED) {
        /* The peer asked us to slow down: only this channel's flush waits. */
        if (!tc->delayed_flush) {
            tc->delayed_flush = 1;
            // The delayed event needs its own lock, since the one held by this run is released
            // below.
            tc->lock_count++;
            post_event_delayed(delayed_flush_event, tc, (uint32_t)congestion * CONGESTION_DELAY_US);
        }
    } else if (!tc->delayed_flush) {
        tcp_flush(tc);
    }
    tcp_unlock(tc->channel, nullptr);
}

// Takes a byte, or a negative marker. With zero copy and enough room, bytes go unescaped into a
// raw block, where the length tells the reader what is data. Otherwise ESC goes out as ESC 0, the
// end of a message as ESC 1 and any other marker as ESC 2.
void tcp_write(OutputStream * out, int item) {
    TcpChannel * tc = record_of_out(out);
    if (out->supports_zero_copy && item >= 0 && out->cur < out->end - kRawMinRoom) {
        if (tc->raw_block == nullptr) {
            out->cur[0] = ESC;
            out->cur[1] = ESC;
            // Placeholders for the length, which is known only when the block is closed.
            out->cur[2] = 0;
            out->cur[3] = 0;
            out->cur += kRawHeader;
            tc->raw_block = out->cur;
        }
        *out->cur++ = (unsigned char)item;
        return;
    }
    if (tc->raw_block != nullptr) close_raw_block(tc);
    if (out->cur >= out->end) tcp_flush(tc);
    if (item >= 0 && item != ESC) {
        *out->cur++ = (unsigned char)item;
        return;
    }
    // The pair may be split over two buffers; they are sent in order, so the peer sees the bytes
    // side by side.
    put_byte(tc, ESC);
    put_byte(tc, item == ESC ? 0 : item == MARKER_EOM ? 1 : 2);
    if (item != MARKER_EOM) return;
    tc->messages_since_flush++;
    // Two posted events are enough: the later one still flushes whatever is written before it
    // runs.
    if (tc->flush_pending >= 2) return;
    if (tc->flush_pending++ == 0) tc->lock_count++;
    post_event_delayed(flush_event, tc, 0);
}

// Copies in runs instead of byte by byte. Outside a raw block a run stops before the next ESC,
// which then goes through tcp_write; since the first byte of a run is not ESC, each pass moves at
// least one byte. A full buffer also goes through tcp_write, which flushes it.
void tcp_write_block(OutputStream * out, const char * bytes, size_t size) {
    TcpChannel * tc = record_of_out(out);
    const unsigned char * p = (const unsigned char *)bytes;
    while (size > 0) {
        size_t room = (size_t)(out->end - out->cur);
        /* Inside an open raw block every byte, 3 included, is copied as it is while there is
         * room; outside one a 3 goes through write (raw block or escape). */
        if (room == 0 || (tc->raw_block == nullptr && *p == ESC)) {
            tcp_write(out, *p++);
            size--;
            continue;
        }
        size_t k = size < room ? size : room;
        if (tc->raw_block == nullptr) {
            const unsigned char * esc = (const unsigned char *)memchr(p, ESC, k);
            if (esc != nullptr) k = (size_t)(esc - p);
        }
        memcpy(out->cur, p, k);
        out->cur += k;
        p += k;
        size -= k;
    }
}

// Moves at most one chunk per call and returns the count, 0 at the end of the file or a negative
// value on error, so the caller must loop: 40000 bytes take at least three calls, such as 16384,
// 16384 and 7232. With an offset, that is advanced; without one, the descriptor's own position is
// used.
ssize_t tcp_splice_block(OutputStream * out, int fd, size_t size, int64_t * offset) {
    if (size == 0) return 0;
    char buf[kSpliceChunk];
    size_t want = size < sizeof(buf) ? size : sizeof(buf);
    ssize_t n = 0;
    if (offset != nullptr) {
        n = os_pread(fd, buf, want, *offset);
        if (n > 0) *offset += n;
    } else {
        n = read(fd, buf, want);
    }
    if (n > 0) tcp_write_block(out, buf, (size_t)n);
    return n;
}

int tcp_read(InputStream * in) { return in_buffer_next_char(&record_of_in(in)->ibuf, 0); }
int tcp_peek(InputStream * in) { return in_buffer_next_char(&record_of_in(in)->ibuf, 1); }

void write_done(void * arg);

// Called by the queue for its next buffer. It starts at b->written, so a partly sent buffer goes
// on where the last send stopped. The lock keeps the record alive until write_done.
void start_write(OutputBuffer * b) {
    TcpChannel * tc = record_of_queue(b->queue);
    tc->wr_req.u.sio.sock = tc->socket;
    tc->wr_req.u.sio.buf = b->data + b->written;
    tc->wr_req.u.sio.size = (int)(b->length - b->written);
    tc->wr_req.u.sio.flags = 0;
    tc->lock_count++;
    /* Tried at once; a send that would block waits for the socket in the event loop. */
    async_req_post(&tc->wr_req);
}

void write_done(void * arg) {
    AsyncReq * req = (AsyncReq *)arg;
    TcpChannel * tc = (TcpChannel *)req->client_data;
    /* The queue may start the next send on the same request: its result is read first. */
    int error = req->error;
    out_queue_write_done(&tc->queue, error, error ? 0 : (size_t)req->u.sio.rval);
    if (error) channel_bounds_send_failed(&tc->bounds, error);
    // If tcp_close found sends still queued, it left the write side open; it is shut here, after
    // the last of them.
    if (out_queue_is_empty(&tc->queue) && tc->channel->state == CHANNEL_DISCONNECTED &&
        tc->socket >= 0)
        os_shutdown(tc->socket, SHUT_WR);
    // Releases the lock of the finished send. A send started by the queue above has taken its own,
    // so the record outlives this call if one is running.
    tcp_unlock(tc->channel, nullptr);
}

void post_receive(TcpChannel * tc, unsigned char * buf, size_t size) {
    if (tc->read_pending) return;
    tc->read_pending = 1;
    tc->read_buf = buf;
    tc->read_size = size;
    tc->rd_req.u.sio.sock = tc->socket;
    tc->rd_req.u.sio.buf = buf;
    tc->rd_req.u.sio.size = (int)size;
    tc->rd_req.u.sio.flags = 0;
    async_req_post(&tc->rd_req);
}

// While the channel is open, an error and the peer's end of stream both reach the input buffer as
// a count of 0. After a close, received bytes are thrown away by reading again over the same ring,
// and the first error or end of stream releases the creation reference.
void read_done(void * arg) {
    AsyncReq * req = (AsyncReq *)arg;
    TcpChannel * tc = (TcpChannel *)req->client_data;
    tc->read_pending = 0;
    bool disconnected = tc->channel->state == CHANNEL_DISCONNECTED;
    size_t count = 0;
    if (req->error) {
        if (!disconnected) log_trace(LOG_PROTOCOL, "Can't read from socket: %s", errno_to_str(req->error));
    } else if (req->u.sio.rval > 0) {
        count = (size_t)req->u.sio.rval;
    }
    if (!disconnected) {
        in_buffer_data_arrived(&tc->ibuf, count);
        channel_bounds_input_arrived();
        return;
    }
    if (count > 0) {
        /* A closed channel only drains what still arrives: a grown ring is not needed for that. */
        in_buffer_shrink(&tc->ibuf);
        post_receive(tc, tc->ibuf.ring, tc->ibuf.size);
        return;
    }
    /* A send may still hold the channel: its grown ring need not wait for that. */
    in_buffer_shrink(&tc->ibuf);
    tcp_unlock(tc->channel, nullptr);
}

void ibuf_post_read(InputBuffer * b, unsigned char * start, size_t size) {
    post_receive(record_of_ibuf(b), start, size);
}

// For a reader that needs bytes now: the pending completion is taken out of the event queue and
// handled here, so that it does not run a second time from the event loop. Without a pending
// receive there is nothing to wait for.
void ibuf_wait_read(InputBuffer * b) {
    TcpChannel * tc = record_of_ibuf(b);
    if (!tc->read_pending) return;
    cancel_event(read_done, &tc->rd_req, 1);
    read_done(&tc->rd_req);
}

void message_event(void * arg);

// Leaving the idle state before posting keeps a second call from posting a second event.
void ibuf_trigger_message(InputBuffer * b) {
    if (b->handling != IN_BUFFER_IDLE) return;
    b->handling = IN_BUFFER_POSTED;
    post_event(message_event, record_of_ibuf(b));
}

// An exception in the handler closes the channel with its error and goes no further. At the end of
// input, the bounds may take the matter over by returning nonzero; otherwise the channel is
// closed.
void message_event(void * arg) {
    TcpChannel * tc = (TcpChannel *)arg;
    TcfChannel * c = tc->channel;
    int ready = in_buffer_message_ready(&tc->ibuf);
    if (ready > 0) {
        TrapFrame trap;
        bool ok = trap_call(trap, [&] {
            if (c->on_receive != nullptr) c->on_receive(c);
            else dispatch_message(c);
        });
        if (!ok) {
            log_trace(0, "Exception in message handler: %s", errno_to_str(trap.error));
            tcp_close(c, trap.error);
        }
        return;
    }
    if (ready < 0 && c->state != CHANNEL_DISCONNECTED) {
        if (channel_bounds_input_ended(&tc->bounds)) return;
        log_trace(LOG_PROTOCOL, "Socket is shutdown by remote peer, channel %#lx %s", addr_of(tc),
                  c->peer_name ? c->peer_name : "");
        channel_close(c);
    }
}

// Listeners hear of the channel before the hello is written, and the first receive is requested
// last, so no message can arrive ahead of either.
void tcp_start(TcfChannel * c) {
    TcpChannel * tc = record_of(c);
    notify_channel_created(c);
    if (c->on_connecting != nullptr) {
        c->on_connecting(c);
    } else {
        log_trace(LOG_PROTOCOL, "channel server connecting");
        send_hello(c);
    }
    in_buffer_request_read(&tc->ibuf);
}

// Messages that arrived earlier cause no new receive event, so the handler has to be triggered by
// hand.
void tcp_post_pending_message(TcfChannel * c) {
    TcpChannel * tc = record_of(c);
    if (tc->ibuf.message_count > 0) ibuf_trigger_message(&tc->ibuf);
}

int tcp_pending_message_count(TcfChannel * c) {
    TcpChannel * tc = record_of(c);
    return tc->ibuf.handling == IN_BUFFER_POSTED ? tc->ibuf.message_count : 0;
}

void tcp_lock(TcfChannel * c, const char *) { record_of(c)->lock_count++; }

// The channel and the record may both be gone on return; callers must not touch them afterwards
// unless they hold another lock.
void tcp_unlock(TcfChannel * c, const char *) {
    TcpChannel * tc = record_of(c);
    if (--tc->lock_count == 0) delete_channel(tc);
}

int tcp_is_closed(TcfChannel * c) { return c->state == CHANNEL_DISCONNECTED; }

// Given to the bounds as their way to end one or both directions. The state and the descriptor
// stay as they are; requests in progress finish through their usual completions.
void tcp_shut_down(TcfChannel * c, int how) {
    TcpChannel * tc = record_of(c);
    if (tc->socket >= 0) os_shutdown(tc->socket, how);
}

// A second call returns at once. The farewell is written and flushed before the state changes,
// because tcp_flush drops output on a disconnected channel.
void tcp_close(TcfChannel * c, int error) {
    TcpChannel * tc = record_of(c);
    if (c->state == CHANNEL_DISCONNECTED) return;
    in_buffer_reset(&tc->ibuf);
    // A posted message_event holds no lock, so if left in the queue it could run after the record
    // has been freed.
    cancel_event(message_event, tc, 0);
    write_stream(&c->output, MARKER_EOS);
    write_error_field(&c->output, error);
    write_stream(&c->output, MARKER_EOM);
    tcp_flush(tc);
    if (out_queue_is_empty(&tc->queue) && tc->socket >= 0) os_shutdown(tc->socket, SHUT_WR);
    c->state = CHANNEL_DISCONNECTED;
    // A receive must be outstanding after a close, as its end releases the creation reference. One
    // already pending serves for that, and its ring is left alone because data may still be
    // written to it.
    if (!tc->read_pending) {
        /* Draining what still arrives needs no ring grown for a long message. */
        in_buffer_shrink(&tc->ibuf);
        post_receive(tc, tc->ibuf.ring, tc->ibuf.size);
    }
    channel_bounds_closed(&tc->bounds);
    // Keeps the record alive while listeners and callbacks run, as they may release their own
    // locks.
    tc->lock_count++;
    notify_channel_closed(c);
    notify_channel_disconnected(c);
    if (c->on_disconnected != nullptr) {
        c->on_disconnected(c);
    } else {
        log_trace(LOG_PROTOCOL, "channel %#lx disconnected", addr_of(tc));
        // Released here only without an on_disconnected callback; the channel's pointer is cleared
        // in both cases.
        if (c->protocol != nullptr) protocol_release(c->protocol);
    }
    c->protocol = nullptr;
    tcp_unlock(c, nullptr);
}

const ChannelMethods tcp_methods = {
    .read = tcp_read,
    .peek = tcp_peek,
    .write = tcp_write,
    .write_block = tcp_write_block,
    .splice_block = tcp_splice_block,
    .start = tcp_start,
    .post_pending_message = tcp_post_pending_message,
    .pending_message_count = tcp_pending_message_count,
    .lock = tcp_lock,
    .unlock = tcp_unlock,
    .is_closed = tcp_is_closed,
    .close = tcp_close,
};

// Raises the buffer to the minimum and leaves a larger one as it is. A failure is only logged,
// since the channel works with any size.
void set_buffer_size(int sock, int option, int minimum, const char * name) {
    int size = 0;
    socklen_t len = sizeof(size);
    if (os_getsockopt(sock, SOL_SOCKET, option, &size, &len) < 0) {
        log_trace(0, "getsockopt(SOL_SOCKET,%s,...) error: %s", name, errno_to_str(errno));
        return;
    }
    if (size >= minimum) return;
    if (os_setsockopt(sock, SOL_SOCKET, option, &minimum, sizeof(minimum)) < 0)
        log_trace(0, "setsockopt(SOL_SOCKET,%s,%d) error: %s", name, minimum, errno_to_str(errno));
}

} // namespace

extern "C" {

void tcp_channel_init(void) {
    if (tcp_ext_reserved) return;
    /* Rings and stream buffers of a megabyte and more are mapped on their own, so freeing one
     * returns it to the system; a fixed threshold keeps glibc from raising it after the first
     * such free and serving later large buffers from the heap. */
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    tcp_ext_offset = channel_reserve_extension(sizeof(TcpChannel *));
    tcp_ext_reserved = true;
}

// On success the channel owns the socket and closes it when deleted. On failure nothing has been
// allocated and the socket still belongs to the caller; errno is saved because logging may change
// it.
TcpChannel * tcp_channel_new(int sock, int incoming) {
    tcp_channel_init();
    int one = 1;
    if (os_setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
        int err = errno;
        log_trace(0, "Can't set TCP_NODELAY option on a socket: %s", errno_to_str(err));
        errno = err;
        return nullptr;
    }
    if (os_setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) < 0) {
        int err = errno;
        log_trace(0, "Can't set SO_KEEPALIVE option on a socket: %s", errno_to_str(err));
        errno = err;
        return nullptr;
    }
    set_buffer_size(sock, SO_SNDBUF, TCP_SNDBUF_MIN, "SO_SNDBUF");
    set_buffer_size(sock, SO_RCVBUF, TCP_RCVBUF_MIN, "SO_RCVBUF");

    TcpChannel * tc = (TcpChannel *)loc_alloc_zero(sizeof(TcpChannel));
    TcfChannel * c = channel_alloc();
    tc->channel = c;
    *(TcpChannel **)channel_extension(c, tcp_ext_offset) = tc;
    tc->socket = sock;
    tc->lock_count = 1;
    // In: the space available; out: the length used. Set to 0 on failure, which keeps the channel
    // out of the endpoint index.
    tc->local_len = sizeof tc->local;
    if (os_getsockname(sock, (struct sockaddr *)&tc->local, &tc->local_len) < 0) tc->local_len = 0;
    tc->obuf = out_queue_take_buffer();
    c->output.cur = tc->obuf->data;
    c->output.end = tc->obuf->data + OUTPUT_BUFFER_SIZE;
    channel_set_methods(c, &tcp_methods);
    c->state = CHANNEL_NEW;
    c->incoming = incoming;
    channel_list_add(c);
    in_buffer_init(&tc->ibuf, c);
    tc->ibuf.post_read = ibuf_post_read;
    tc->ibuf.wait_read = ibuf_wait_read;
    tc->ibuf.trigger_message = ibuf_trigger_message;
    tc->rd_req.type = AsyncReqRecv;
    tc->rd_req.done = read_done;
    tc->rd_req.client_data = tc;
    tc->wr_req.type = AsyncReqSend;
    tc->wr_req.done = write_done;
    tc->wr_req.client_data = tc;
    out_queue_init(&tc->queue);
    tc->queue.start_write = start_write;
    channel_bounds_add(&tc->bounds, c, &tc->queue, &tc->ibuf, tcp_shut_down);
    return tc;
}

TcfChannel * tcp_channel_of(TcpChannel * record) { return record->channel; }

TcpChannel * tcp_channel_record(TcfChannel * channel) {
    // The close method identifies the kind. Before the slot is reserved no TCP channel can exist,
    // and the offset must not be used.
    if (!tcp_ext_reserved || channel->close != tcp_close) return nullptr;
    return record_of(channel);
}

int tcp_channel_socket(TcpChannel * record) { return record->socket; }

// If this channel has local port 5000 and peer port 40000, its partner is indexed as 40000 then
// 5000, which is the key built here from the peer's side.
TcfChannel * tcp_channel_loop_partner(TcpChannel * tc) {
    /* The other end sees the same two endpoints the other way round. */
    std::string key = endpoints_key(tc->addr, tc->addr_len, (struct sockaddr *)&tc->local, tc->local_len);
    if (key.empty()) return nullptr;
    auto it = by_endpoints().find(key);
    // A socket connected to itself has equal endpoints and would find its own record.
    if (it == by_endpoints().end() || it->second == tc) return nullptr;
    TcpChannel * other = it->second;
    return other->channel->state == CHANNEL_DISCONNECTED ? nullptr : other->channel;
}

// Keeps its own copy of the address and moves the channel to its new place in the index. The name
// is rebuilt as TCP, host and port joined by colons; a family other than IPv4 and IPv6 gives no
// host and port 0.
void tcp_set_peer_address(TcpChannel * tc, const struct sockaddr * addr, socklen_t len) {
    loc_free(tc->addr);
    tc->addr = (struct sockaddr *)loc_alloc(len);
    memcpy(tc->addr, addr, len);
    tc->addr_len = len;
    index_endpoints(tc);
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (addr->sa_family == AF_INET) {
        const sockaddr_in * in4 = (const sockaddr_in *)addr;
        inet_ntop(AF_INET, &in4->sin_addr, host, sizeof(host));
        port = ntohs(in4->sin_port);
    } else if (addr->sa_family == AF_INET6) {
        const sockaddr_in6 * in6 = (const sockaddr_in6 *)addr;
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        port = ntohs(in6->sin6_port);
    }
    loc_free(tc->channel->peer_name);
    tc->channel->peer_name = loc_format("%s:%s:%d", "TCP", host, port);
}

} // extern "C"
