/* Named-pipe channel (see channel_pipe.h): framing as on TCP but for the raw-block header, output
 * from a 16 KB window into the output queue, reads as worker requests, sends that wait for the
 * socket in the event loop (socket_send.h). */
#include "channel_pipe.h"

#include <sys/socket.h>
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
#include "pipe_server.h"
#include "protocol.h"
#include "trace.h"

// Output is escaped into the obuf window, flushed to the output queue, and sent through write_req;
// input is read through read_req into the ring, and message_event dispatches it. Both requests are
// single, so one send and one read can be outstanding at a time. Sends and posted flushes hold a
// lock on the channel, while the initial lock belongs to the read loop. Closing therefore frees
// nothing at once: read_done goes on draining until the peer's end of file, then drops that lock,
// and the last unlock deletes the channel.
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

// pipe_channel_init has to set this before the first pipe_channel_new.
size_t pipe_ext_offset = 0;

PipeChannel * record_of(TcfChannel * c) {
    return *static_cast<PipeChannel **>(channel_extension(c, pipe_ext_offset));
}

bool is_disconnected(PipeChannel * pc) { return pc->channel->state == CHANNEL_DISCONNECTED; }

/* A channel's descriptor, which the event loop may have watched. */
void close_watched(int & fd) {
    if (fd < 0) return;
    // Unwatched before closing, because the system may give the same descriptor number to another
    // file right after close. Setting fd to -1 makes a repeated call harmless.
    event_unwatch(fd);
    close(fd);
    fd = -1;
}

void channel_lock(TcfChannel * c, const char *) { record_of(c)->lock_count++; }
void channel_unlock(TcfChannel * c, const char *);
int channel_closed(TcfChannel * c) { return c->state == CHANNEL_DISCONNECTED; }

void end_output(PipeChannel * pc) {
    /* A half close: the peer still reads everything sent, then sees the end of file. */
    if (pc->write_fd >= 0) shutdown(pc->write_fd, SHUT_WR);
}

/* Bytes for the peer go into the output queue, within the channel's bounds. */
void queue_bytes(PipeChannel * pc, const void * bytes, size_t n) {
    // Bytes are silently dropped once the channel is closed, has no write descriptor, or has had
    // its output stopped by the bounds.
    if (n == 0 || is_disconnected(pc) || pc->write_fd < 0 || channel_bounds_output_stopped(&pc->bounds)) return;
    out_queue_append(&pc->oqueue, bytes, n);
    channel_bounds_output_queued(&pc->bounds);
}

/* The window is the whole output buffer while the channel is open; once it is closed the window
 * stays empty, so every write goes through pipe_write (which drops it) and nothing stores into
 * the buffer any more. */
void flush_window(PipeChannel * pc) {
    OutputStream * out = &pc->channel->output;
    // The queue copies the bytes, so the window can be reused immediately.
    queue_bytes(pc, pc->obuf, static_cast<size_t>(out->cur - pc->obuf));
    out->cur = pc->obuf;
    out->end = is_disconnected(pc) ? pc->obuf : pc->obuf + sizeof pc->obuf;
}

void delayed_flush_event(void * arg) {
    auto * pc = static_cast<PipeChannel *>(arg);
    pc->delayed_flush = 0;
    flush_window(pc);
    // Last step, since it may free the record; it releases the lock that flush_event took for this
    // event.
    channel_unlock(pc->channel, nullptr);
}

void flush_event(void * arg) {
    auto * pc = static_cast<PipeChannel *>(arg);
    // Up to two flush events are posted, and the one that brings the count to zero does the work.
    // Messages written in between thus share one flush, and the single lock taken with the first
    // event covers both.
    if (--pc->flush_events_pending > 0) return;
    int congestion = pc->channel->congestion;
    if (congestion > 0 && !is_disconnected(pc)) {
        /* The peer asked us to slow down: only this channel's flush waits, not the dispatch
         * thread. */
        if (!pc->delayed_flush) {
            pc->delayed_flush = 1;
            // The delayed event gets a lock of its own, because the one of this event is released
            // below.
            pc->lock_count++;
            post_event_delayed(delayed_flush_event, pc, static_cast<uint32_t>(congestion) * CONGESTION_DELAY_US);
        }
    } else if (!pc->delayed_flush) {
        flush_window(pc);
    }
    channel_unlock(pc->channel, nullptr);
}

// Callers must check that the channel is open: after the close even a flush leaves no room, and
// the byte would be stored all the same.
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
    // The end of a message schedules a flush instead of doing it, so that short messages are
    // gathered into one send.
    if (item == MARKER_EOM && pc->flush_events_pending < 2) {
        if (pc->flush_events_pending++ == 0) pc->lock_count++;
        post_event_delayed(flush_event, pc, 0);
    }
}

void pipe_write_block(OutputStream * out, const char * bytes, size_t n) {
    PipeChannel * pc = record_of(reinterpret_cast<TcfChannel *>(reinterpret_cast<char *>(out) - offsetof(TcfChannel, output)));
    // Large blocks skip the escaping: two escape bytes, the length, then the raw data. The length
    // goes out in groups of 7 bits, lowest first, with the top bit set on all but the last; 20000
    // becomes A0 9C 01.
    if (out->supports_zero_copy && n > PIPE_RAW_BLOCK_MIN) {
        if (is_disconnected(pc)) return;
        // store would flush by itself when the window is full; flushing early keeps the header in
        // one piece.
        if (out->end - out->cur <= 8) flush_window(pc);
        store(pc, ESC);
        store(pc, ESC);
        size_t len = n;
        do {
            unsigned char g = len & 0x7f;
            len >>= 7;
            store(pc, static_cast<unsigned char>(len ? g | 0x80 : g));
        } while (len);
        // The raw bytes bypass the window, so the header and everything before it must enter the
        // queue first.
        flush_window(pc);
        queue_bytes(pc, bytes, n);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        auto b = static_cast<unsigned char>(bytes[i]);
        // Bytes above the escape value need no framing and go straight into the window. Lower
        // ones, a full window and a closed channel are left to pipe_write.
        if (b > ESC && out->cur < out->end) *out->cur++ = b;
        else pipe_write(out, b);
    }
}

// Moves at most one buffer per call and returns the number of bytes moved, so the caller has to
// repeat for more. Zero means end of file and a negative value a failed read, both passed on as
// they are.
ssize_t pipe_splice_block(OutputStream * out, int fd, size_t size, int64_t * offset) {
    if (size == 0) return 0;
    char buf[PIPE_BUFFER_SIZE];
    if (size > sizeof buf) size = sizeof buf;
    // With an offset the file's own position stays unchanged, and the caller's offset is advanced
    // instead.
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
    // The channel was closed while output was still queued, so the half close that pipe_close put
    // off happens now.
    if (out_queue_is_empty(&pc->oqueue) && is_disconnected(pc)) end_output(pc);
    // Releases the lock of the finished send. If the queue has started another one, that send
    // holds its own lock and the record survives.
    channel_unlock(pc->channel, nullptr);
}

void start_write(OutputBuffer * b) {
    auto * pc = reinterpret_cast<PipeChannel *>(reinterpret_cast<char *>(b->queue) - offsetof(PipeChannel, oqueue));
    AsyncReq & r = pc->write_req;
    r.done = write_done;
    r.client_data = pc;
    r.type = AsyncReqSend;
    r.u.sio.sock = pc->write_fd;
    // Starts behind what was already sent, so a partial send continues with the remainder.
    r.u.sio.buf = b->data + b->written;
    r.u.sio.size = static_cast<int>(b->length - b->written);
    r.u.sio.flags = 0;
    // Keeps the record and the queued buffer alive until write_done, even if the channel is closed
    // meanwhile.
    pc->lock_count++;
    async_req_post(&r);
}

void read_done(void * arg);

void post_read_into(PipeChannel * pc, unsigned char * buf, size_t size) {
    // The reader asks for more input after nearly every item, so a request made while a read is
    // outstanding is ignored. No lock is taken, as the read loop already owns the initial one.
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
    // Cleared first, because both paths below may post the next read.
    pc->read_pending = 0;
    /* A read that got no worker has only its error set, not its result. */
    int64_t n = pc->read_req.error != 0 ? -1 : pc->read_req.u.fio.rval;
    if (n < 0) {
        if (!is_disconnected(pc)) log_trace(LOG_PROTOCOL, "Can't read from pipe: %s", errno_to_str(pc->read_req.error));
        // A failed read is treated like the end of file.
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
    // The drained bytes are never decoded; each read overwrites the ring from its start.
    if (n > 0) post_read_into(pc, pc->ibuf.ring, pc->ibuf.size);
    else channel_unlock(pc->channel, nullptr);
}

void ibuf_post_read(InputBuffer * b, unsigned char * start, size_t size) {
    post_read_into(record_of(b->channel), start, size);
}

// Takes the outstanding completion out of the event queue and runs it here, so that a reader in
// the middle of a message gets its bytes before it returns to the event loop.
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
    // At most one message event is posted; after a message is read, in_buffer_next_char triggers
    // again if more are counted.
    if (pc->message_posted) return;
    pc->message_posted = 1;
    post_event(message_event, pc);
}

void message_event(void * arg) {
    auto * pc = static_cast<PipeChannel *>(arg);
    TcfChannel * c = pc->channel;
    // Cleared before dispatching, so that reading the end of this message can post the event for
    // the next.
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
        // The bounds are asked first, and a nonzero answer means the channel is not closed from
        // here.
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
    // Reading begins after the hello or the connecting callback, so no message can be dispatched
    // before it.
    in_buffer_request_read(&record_of(c)->ibuf);
}

// Ends the conversation but does not free the channel: the initial lock stays with the read loop,
// which keeps the record valid through the notifications below.
void pipe_close(TcfChannel * c, int error) {
    PipeChannel * pc = record_of(c);
    if (is_disconnected(pc)) return;
    in_buffer_reset(&pc->ibuf);
    if (pc->message_posted) {
        // The event holds no lock, so it must not remain posted beyond the close.
        cancel_event(message_event, pc, 0);
        pc->message_posted = 0;
    }
    write_stream(&c->output, MARKER_EOS);
    write_error_field(&c->output, error);
    write_stream(&c->output, MARKER_EOM);
    // Flushed directly, without waiting for a flush event, because queue_bytes refuses bytes once
    // the state is disconnected.
    flush_window(pc);
    c->state = CHANNEL_DISCONNECTED;
    flush_window(pc); /* empties the window */
    // An outstanding read still writes into the ring, so shrinking would free memory under it. In
    // that case read_done takes over the draining when it completes.
    if (!pc->read_pending) {
        /* Draining what still arrives needs no ring grown for a long message. */
        in_buffer_shrink(&pc->ibuf);
        post_read_into(pc, pc->ibuf.ring, pc->ibuf.size);
    }
    // With sends still queued, write_done makes the half close after the last one.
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
    // The count includes the end of the stream, which is counted like a message.
    return pc->message_posted ? pc->ibuf.message_count : 0;
}

// Reached when the last lock is gone, so no send is in flight and the read loop has ended. That is
// why even the first queued buffer can be discarded and the ring freed.
void delete_channel(PipeChannel * pc) {
    TcfChannel * c = pc->channel;
    log_trace(LOG_PROTOCOL, "Deleting channel %#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pc)));
    out_queue_discard(&pc->oqueue);
    channel_bounds_remove(&pc->bounds);
    channel_leave_broadcast_group(c);
    close_watched(pc->read_fd);
    close_watched(pc->write_fd);
    // The instance is reported released after both descriptors are closed.
    if (pc->instance != nullptr) pipe_instance_released(pc->instance);
    channel_list_remove(c);
    in_buffer_free(&pc->ibuf);
    loc_free(c->peer_name);
    channel_free(c);
    loc_free(pc);
}

void channel_unlock(TcfChannel * c, const char *) {
    PipeChannel * pc = record_of(c);
    // May free the channel, so callers must not touch it after releasing their own lock.
    if (--pc->lock_count == 0) delete_channel(pc);
}

/* Nothing is ever written to the read connection, so it is shut down whole; the write connection
 * only when the output ends at once. */
void pipe_shut_down(TcfChannel * c, int how) {
    PipeChannel * pc = record_of(c);
    // The descriptors stay open and are closed in delete_channel; outstanding requests end on the
    // shut-down socket and release their locks in the usual way.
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

} // namespace

void pipe_channel_init(void) {
    pipe_ext_offset = channel_reserve_extension(sizeof(PipeChannel *));
}

// Takes over both descriptors, which delete_channel closes. A channel created with a pipe instance
// counts as incoming.
PipeChannel * pipe_channel_new(int read_fd, int write_fd, PipeInstance * instance) {
    // in_buffer_init and out_queue_init leave flags and errors untouched and rely on this zeroed
    // memory.
    auto * pc = static_cast<PipeChannel *>(loc_alloc_zero(sizeof(PipeChannel)));
    TcfChannel * c = channel_alloc();
    *static_cast<PipeChannel **>(channel_extension(c, pipe_ext_offset)) = pc;
    pc->channel = c;
    // This is the lock that read_done drops once the closed channel has been drained.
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
    // Comes after the queue and the input buffer are set up, as the bounds receive pointers to
    // both.
    channel_bounds_add(&pc->bounds, c, &pc->oqueue, &pc->ibuf, pipe_shut_down);
    channel_list_add(c);
    return pc;
}

TcfChannel * pipe_channel_of(PipeChannel * pc) {
    return pc->channel;
}
