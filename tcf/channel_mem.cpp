/* In-memory channel kind for tests: received bytes are handed in framed, exactly as a socket
 * would deliver them, and decoded by the input buffer; output is framed into memory at once. */
#include <string.h>

#include <string>

#include "channel_inbuf.h"
#include "channel_mem.h"
#include "events.h"
#include "exceptions.h"
#include "errors.h"
#include "json.h"
#include "memory.h"
#include "protocol.h"
#include "trace.h"

// Bytes fed by the caller wait in pending until the input buffer has posted a read, and deliver
// then copies them into the ring as a socket read would. Complete messages raise message_event,
// which runs the receive handler; that handler reads back through mem_read and mem_peek. Output is
// escaped straight into out until the channel is disconnected. References decide when the channel
// itself is freed, while this record lives on, marked deleted, until mem_channel_dispose, so that
// the caller can still inspect it.
struct MemChannel {
    TcfChannel * channel;
    InputBuffer ibuf;
    std::string out;
    std::string pending;
    bool eof_fed;
    bool read_posted;
    unsigned char * read_start;
    size_t read_size;
    int refs;
    bool deleted;
};

namespace {

size_t mem_ext_offset = 0;
bool mem_ext_reserved = false;

// The channel's extension slot holds a pointer to the record, not the record itself.
MemChannel * record_of(TcfChannel * c) { return *(MemChannel **)channel_extension(c, mem_ext_offset); }
TcfChannel * channel_of_out(OutputStream * out) {
    return (TcfChannel *)((char *)out - offsetof(TcfChannel, output));
}
TcfChannel * channel_of_in(InputStream * in) {
    return (TcfChannel *)((char *)in - offsetof(TcfChannel, input));
}
MemChannel * record_of_ibuf(InputBuffer * b) {
    return (MemChannel *)((char *)b - offsetof(MemChannel, ibuf));
}

void mem_close(TcfChannel * c, int error);

// Copies pending bytes into posted reads until one of the two runs out. On a fresh channel, 20000
// plain bytes go in as 16383, which fills the ring and doubles it, and then 3617.
void deliver(MemChannel * mc) {
    while (mc->read_posted && !mc->pending.empty()) {
        size_t n = mc->pending.size() < mc->read_size ? mc->pending.size() : mc->read_size;
        memcpy(mc->read_start, mc->pending.data(), n);
        mc->pending.erase(0, n);
        // Cleared before the call because in_buffer_data_arrived normally posts the next read,
        // which sets it again.
        mc->read_posted = false;
        in_buffer_data_arrived(&mc->ibuf, n);
    }
    // The end of file is passed on as a zero count, after the last pending byte.
    if (mc->read_posted && mc->pending.empty() && mc->eof_fed) {
        mc->read_posted = false;
        in_buffer_data_arrived(&mc->ibuf, 0);
    }
}

void post_read(InputBuffer * b, unsigned char * start, size_t size) {
    MemChannel * mc = record_of_ibuf(b);
    mc->read_posted = true;
    mc->read_start = start;
    mc->read_size = size;
}

/* Nothing else will arrive synchronously: what is not buffered is the end of the stream. */
void wait_read(InputBuffer * b) {
    MemChannel * mc = record_of_ibuf(b);
    mc->eof_fed = true;
    deliver(mc);
    // Without eos set here, a reader that got no bytes would loop in in_buffer_next_char for ever.
    if (!b->eos) in_buffer_data_arrived(b, 0);
}

void message_event(void * arg);

void trigger_message(InputBuffer * b) {
    // One event at a time: while a message is posted or being handled, new ones are merely
    // counted, and reading the end marker of the current one triggers the next.
    if (b->handling != IN_BUFFER_IDLE) return;
    b->handling = IN_BUFFER_POSTED;
    post_event(message_event, record_of_ibuf(b));
}

void message_event(void * arg) {
    MemChannel * mc = (MemChannel *)arg;
    TcfChannel * c = mc->channel;
    int ready = in_buffer_message_ready(&mc->ibuf);
    if (ready > 0) {
        TrapFrame trap;
        if (!trap_call(trap, [&] {
                if (c->on_receive != nullptr) c->on_receive(c);
                else dispatch_message(c);
            })) {
            log_trace(0, "Exception in message handler: %s", errno_to_str(trap.error));
            // This can drop the last reference and free the channel, so c is not touched
            // afterwards.
            mem_close(c, trap.error);
        }
        return;
    }
    if (ready < 0 && c->state != CHANNEL_DISCONNECTED)
        mem_close(c, mc->ibuf.error);
}

// Frames one item: data byte 3 becomes 3 0, MARKER_EOM becomes 3 1, and the end of stream 3 2.
// Items written after the disconnect are dropped.
void put_item(MemChannel * mc, int item) {
    if (mc->channel->state == CHANNEL_DISCONNECTED) return;
    if (item >= 0 && item != ESC) {
        mc->out.push_back((char)item);
        return;
    }
    mc->out.push_back((char)ESC);
    mc->out.push_back((char)(item == ESC ? 0 : item == MARKER_EOM ? 1 : 2));
}

void mem_write(OutputStream * out, int item) { put_item(record_of(channel_of_out(out)), item); }

void mem_write_block(OutputStream * out, const char * bytes, size_t size) {
    MemChannel * mc = record_of(channel_of_out(out));
    // The cast matters where char is signed: byte 0xFF would otherwise arrive as -1 and be framed
    // as a marker.
    for (size_t i = 0; i < size; i++) put_item(mc, (unsigned char)bytes[i]);
}

ssize_t mem_splice_block(OutputStream *, int, size_t, int64_t *) { return 0; }

int mem_read(InputStream * in) { return in_buffer_next_char(&record_of(channel_of_in(in))->ibuf, 0); }
int mem_peek(InputStream * in) { return in_buffer_next_char(&record_of(channel_of_in(in))->ibuf, 1); }

void mem_start(TcfChannel * c) {
    notify_channel_created(c);
    if (c->on_connecting != nullptr) c->on_connecting(c);
    else send_hello(c);
    in_buffer_request_read(&record_of(c)->ibuf);
}

void mem_lock(TcfChannel * c, const char *) { record_of(c)->refs++; }

void mem_unlock(TcfChannel * c, const char *) {
    MemChannel * mc = record_of(c);
    // The last reference takes the channel down but leaves the record, whose channel pointer
    // becomes null.
    if (--mc->refs > 0) return;
    channel_leave_broadcast_group(c);
    channel_list_remove(c);
    in_buffer_free(&mc->ibuf);
    loc_free(c->peer_name);
    channel_free(c);
    mc->channel = nullptr;
    mc->deleted = true;
}

int mem_is_closed(TcfChannel * c) { return c->state == CHANNEL_DISCONNECTED; }

// A second call returns at the state test, so the closing message and the notifications go out
// once.
void mem_close(TcfChannel * c, int error) {
    MemChannel * mc = record_of(c);
    if (c->state == CHANNEL_DISCONNECTED) return;
    in_buffer_reset(&mc->ibuf);
    // A message event still queued would run against a channel that may be freed by then.
    cancel_event(message_event, mc, 0);
    // The closing message has to precede the state change, since put_item drops everything after
    // it.
    write_stream(&c->output, MARKER_EOS);
    write_error_field(&c->output, error);
    write_stream(&c->output, MARKER_EOM);
    c->state = CHANNEL_DISCONNECTED;
    // Keeps the channel alive while listeners run, even if one of them releases a reference.
    mc->refs++;
    notify_channel_closed(c);
    notify_channel_disconnected(c);
    if (c->on_disconnected != nullptr) {
        c->on_disconnected(c);
    } else if (c->protocol != nullptr) {
        protocol_release(c->protocol);
    }
    c->protocol = nullptr;
    mem_unlock(c, nullptr);  /* the guard taken above */
    if (!mc->deleted) mem_unlock(c, nullptr); /* the creation reference */
}

/* Messages are handled as they are fed: nothing is left pending for post_pending_message. */
const ChannelMethods mem_methods = {
    .read = mem_read,
    .peek = mem_peek,
    .write = mem_write,
    .write_block = mem_write_block,
    .splice_block = mem_splice_block,
    .start = mem_start,
    .post_pending_message = nullptr,
    .pending_message_count = nullptr,
    .lock = mem_lock,
    .unlock = mem_unlock,
    .is_closed = mem_is_closed,
    .close = mem_close,
};

} // namespace

extern "C" {

MemChannel * mem_channel_new(int incoming) {
    if (!mem_ext_reserved) {
        mem_ext_offset = channel_reserve_extension(sizeof(MemChannel *));
        mem_ext_reserved = true;
    }
    // The parentheses zero the plain members, among them the input buffer fields that
    // in_buffer_init leaves alone.
    MemChannel * mc = new MemChannel();
    TcfChannel * c = channel_alloc();
    mc->channel = c;
    mc->refs = 1;
    *(MemChannel **)channel_extension(c, mem_ext_offset) = mc;
    channel_set_methods(c, &mem_methods);
    c->incoming = incoming;
    c->peer_name = loc_strdup("MEM");
    channel_list_add(c);
    in_buffer_init(&mc->ibuf, c);
    mc->ibuf.post_read = post_read;
    mc->ibuf.wait_read = wait_read;
    mc->ibuf.trigger_message = trigger_message;
    return mc;
}

TcfChannel * mem_channel_of(MemChannel * mc) { return mc->channel; }

void mem_channel_feed(MemChannel * mc, const void * bytes, size_t count) {
    if (mc->deleted) return;
    if (count == 0) return;
    mc->pending.append((const char *)bytes, count);
    // No read is posted before mem_start or while the ring is full, so one is requested here;
    // bytes that find no room stay in pending.
    if (!mc->read_posted) in_buffer_request_read(&mc->ibuf);
    deliver(mc);
}

void mem_channel_feed_eof(MemChannel * mc) {
    if (mc->deleted) return;
    mc->eof_fed = true;
    if (!mc->read_posted) in_buffer_request_read(&mc->ibuf);
    deliver(mc);
}

char * mem_channel_take_output(MemChannel * mc, size_t * size) {
    // The added zero byte is not part of the reported size. Framed output can itself contain
    // zeros, as in the pair 3 0, so callers should go by the size.
    char * data = (char *)loc_alloc(mc->out.size() + 1);
    memcpy(data, mc->out.data(), mc->out.size());
    data[mc->out.size()] = 0;
    if (size != nullptr) *size = mc->out.size();
    mc->out.clear();
    return data;
}

int mem_channel_refcount(MemChannel * mc) { return mc->deleted ? 0 : mc->refs; }
int mem_channel_deleted(MemChannel * mc) { return mc->deleted ? 1 : 0; }

// Closes an open channel first, then drops whatever references others still hold until the last
// unlock marks the record deleted. The handle is invalid afterwards.
void mem_channel_dispose(MemChannel * mc) {
    if (!mc->deleted) {
        TcfChannel * c = mc->channel;
        if (c->state != CHANNEL_DISCONNECTED) mem_close(c, 0);
        while (!mc->deleted) mem_unlock(mc->channel, nullptr);
    }
    delete mc;
}

} // extern "C"
