/* Virtual streams: ring buffers shared between local code and the client channels connected to
 * them through the Streams service. Local code learns of progress from events posted to the
 * dispatch thread; each event names its stream by id and is checked when it runs, so an event
 * for a stream that has gone, or whose owner has let it go, is dropped. */
#include "vstream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "errors.h"
#include "events.h"
#include "exceptions.h"
#include "json.h"
#include "memory.h"
#include "os.h"
#include "protocol.h"
#include "trace.h"

namespace {

// Moves bytes through a fixed ring buffer between a stream's local owner and its clients on the
// channels. Bytes enter through vstream_put_data, which either answers waiting reads or posts a
// data event; they leave through vstream_get_data or read replies. The running total of bytes put,
// compared with each client's position in it, decides what that client may still read and when the
// ring may drop a byte. The owner and the clients each hold a reference, and a posted event frees
// the record after the last one goes.
ChannelLink stream_list;
ChannelLink subscriptions;
bool tables_ready = false;
uint32_t next_stream_id = 0;
/* Every stream record not yet freed (deleted ones included), by id. */
std::unordered_map<uint32_t, VStream *> streams_by_id;
/* Each channel's clients (no entry when none): listed newest first, and by stream id. */
struct ChannelClients {
    ChannelLink list;
    std::unordered_map<uint32_t, VStreamClient *> by_stream;
};
std::unordered_map<TcfChannel *, ChannelClients> clients_by_channel;
/* Reads waiting for data, by channel (no entry when none). */
std::unordered_map<TcfChannel *, int> pending_reads_by_channel;

// Links both list heads to themselves on first use, since a list is walked until its head comes
// round again and a zeroed head would lead to a null pointer.
void ensure_tables() {
    if (tables_ready) return;
    channel_link_init(&stream_list);
    channel_link_init(&subscriptions);
    tables_ready = true;
}

void push_front(ChannelLink * head, ChannelLink * item) {
    item->next = head->next;
    item->prev = head;
    // This must happen while head->next still names the old first item. In an empty list that item
    // is the head itself, so head->prev comes to name the new item.
    head->next->prev = item;
    head->next = item;
}

// Steps back from an embedded link to the record around it. The offset must belong to the link in
// hand, because a client sits in two lists through two different fields.
template <class T>
T * from_link(ChannelLink * p, size_t offset) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(p) - offset);
}

#define LINK_OWNER(T, field, p) from_link<T>((p), offsetof(T, field))

/* Takes the client out of its channel's clients. */
void forget_client(VStreamClient * c) {
    auto own = clients_by_channel.find(c->channel);
    if (own == clients_by_channel.end()) return;
    channel_link_remove(&c->channel_link);
    auto it = own->second.by_stream.find(c->stream->id);
    // A later client of the same channel and stream takes over the map entry, so the entry goes
    // only if it still names this client.
    if (it != own->second.by_stream.end() && it->second == c) own->second.by_stream.erase(it);
    // No empty entry stays behind, which lets vstream_channel_first_client take list.next as a
    // real client.
    if (channel_link_empty(&own->second.list)) clients_by_channel.erase(own);
}

// One slot of the ring stays unused, so equal positions mean empty, not full. Adding size first
// keeps the unsigned subtraction from wrapping: with size 5, write_pos 1 and read_pos 3 this gives
// (1 + 5 - 3) % 5 = 3 bytes, and free_room_of gives (3 + 5 - 1 - 1) % 5 = 1, together the capacity
// of 4.
uint64_t buffered_of(const VStream * s) {
    return (s->write_pos + s->size - s->read_pos) % s->size;
}

uint64_t free_room_of(const VStream * s) {
    return (s->read_pos + s->size - s->write_pos - 1) % s->size;
}

/* Parses "PYQZVS<decimal>" or "PYQZVSL<decimal>" exactly; false for anything else. */
bool parse_id(const char * text, uint32_t * id, bool * apart) {
    size_t plen = strlen(VSTREAM_ID_PREFIX);
    if (text == nullptr || strncmp(text, VSTREAM_ID_PREFIX, plen) != 0) return false;
    const char * p = text + plen;
    *apart = strncmp(text, VSTREAM_APART_ID_PREFIX, strlen(VSTREAM_APART_ID_PREFIX)) == 0;
    if (*apart) p++;
    if (*p == 0) return false;
    uint64_t v = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checking after each digit keeps v small enough that the next multiplication cannot wrap
        // 64 bits. 4294967295 passes, 4294967296 fails.
        if (v > UINT32_MAX) return false;
    }
    *id = static_cast<uint32_t>(v);
    return true;
}

/* The stream a text names: the number must exist and the text's form match the stream's. */
bool parse_stream_id(const char * text, uint32_t * id) {
    bool apart = false;
    if (!parse_id(text, id, &apart)) return false;
    auto it = streams_by_id.find(*id);
    return it != streams_by_id.end() && (it->second->apart != 0) == apart;
}

VStream * find_any(uint32_t id) {
    auto it = streams_by_id.find(id);
    return it == streams_by_id.end() ? nullptr : it->second;
}

// Packs id and event into one pointer-sized value, so a queued event holds no pointer to a record
// that may be freed before it runs. Id 5 with VSTREAM_EVENT_SPACE gives 5 * 4 + 1 = 21, which
// deliver_event splits into 21 >> 2 = 5 and 21 & 3 = 1.
void * event_arg(uint32_t id, int event) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>((static_cast<uint64_t>(id) << 2) | static_cast<unsigned>(event)));
}

void deliver_event(void * arg) {
    auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
    auto id = static_cast<uint32_t>(v >> 2);
    int event = static_cast<int>(v & 3);
    VStream * s = find_any(id);
    if (s == nullptr || s->magic != VSTREAM_MAGIC) return;
    if (event == VSTREAM_EVENT_SPACE) {
        // Cleared before the callback runs, so that progress made inside the callback can post the
        // next event.
        s->space_event_pending = 0;
        if (s->deleted || s->eos) return;
    } else {
        s->data_event_pending = 0;
        // The end itself reaches the owner through a data event, so these stop at eos_delivered
        // and not already at eos.
        if (s->deleted || s->eos_delivered) return;
    }
    if (s->callback != nullptr) s->callback(s, event, s->arg);
}

void post_space_event(VStream * s) {
    // Calls made while an event is queued merge into it, so a callback must look at the stream's
    // state and not count events.
    if (s->space_event_pending) return;
    s->space_event_pending = 1;
    post_event(deliver_event, event_arg(s->id, VSTREAM_EVENT_SPACE));
}

void post_data_event(VStream * s) {
    if (s->data_event_pending) return;
    s->data_event_pending = 1;
    post_event(deliver_event, event_arg(s->id, VSTREAM_EVENT_DATA));
}

void vstream_free(void * arg) {
    auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    VStream * s = find_any(id);
    // A client made after the post holds a new reference, which keeps the record. If the count
    // fell to zero twice, the second event finds no record.
    if (s == nullptr || s->refcount > 0) return;
    streams_by_id.erase(id);
    channel_link_remove(&s->link);
    s->magic = 0;
    loc_free(s->buffer);
    loc_free(s);
}

void drop_reference(VStream * s) {
    s->refcount--;
    // Freeing waits for a posted event, so callers further up the stack may still touch the record
    // until they return.
    if (s->refcount == 0) post_event(vstream_free, reinterpret_cast<void *>(static_cast<uintptr_t>(s->id)));
}

/* Writes a stream event inside a trap: a failure on one channel must not stop the caller. */
template <class Write>
void guarded_write(const char * what, Write && write) {
    TrapFrame trap;
    if (!trap_call(trap, write)) log_trace(0, "%s: %d %s", what, trap.error, errno_to_str(trap.error));
}

void write_created_event(TcfChannel * c, VStream * s, const char * context_id) {
    char id[VSTREAM_TEXT_SIZE];
    vstream_id_text(s, id, sizeof id);
    OutputStream * out = &c->output;
    write_field(out, "E");
    write_field(out, "Streams");
    write_field(out, "created");
    json_write_string(out, s->type);
    write_stream(out, 0);
    json_write_string(out, id);
    write_stream(out, 0);
    json_write_string(out, context_id);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void write_disposed_event(TcfChannel * c, VStream * s) {
    char id[VSTREAM_TEXT_SIZE];
    vstream_id_text(s, id, sizeof id);
    OutputStream * out = &c->output;
    write_field(out, "E");
    write_field(out, "Streams");
    write_field(out, "disposed");
    json_write_string(out, s->type);
    write_stream(out, 0);
    json_write_string(out, id);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// Leaves write_pos to the caller, who must have limited n to the free room. With size 5, write_pos
// 3 and n 4, two bytes go to the end of the buffer and two to its start.
void copy_in(VStream * s, const unsigned char * bytes, uint64_t n) {
    uint64_t first = s->size - s->write_pos;
    if (first > n) first = n;
    memcpy(s->buffer + s->write_pos, bytes, first);
    if (n > first) memcpy(s->buffer, bytes + first, n - first);
}

void copy_out(VStream * s, unsigned char * buf, uint64_t n) {
    uint64_t first = s->size - s->read_pos;
    if (first > n) first = n;
    memcpy(buf, s->buffer + s->read_pos, first);
    if (n > first) memcpy(buf + first, s->buffer, n - first);
}

// Must run before the request or its client is freed, since the channel is found through them. It
// keeps the per-channel count in step with the queues.
void unlink_read(StreamsReadRequest * r) {
    channel_link_remove(&r->link);
    auto it = pending_reads_by_channel.find(r->client->channel);
    if (it != pending_reads_by_channel.end() && --it->second <= 0) pending_reads_by_channel.erase(it);
}

void serve_pending_reads(VStream * s) {
    for (ChannelLink * l = s->clients.next; l != &s->clients; l = l->next) {
        VStreamClient * c = LINK_OWNER(VStreamClient, stream_link, l);
        // Each reply moves the client's position: 4 new bytes and two waiting reads of 3 give
        // replies of 3 and 1. Once eos is set, the remaining reads are answered too, with null
        // data, because no more bytes can come.
        while (!channel_link_empty(&c->pending_reads) && (c->position < s->total || s->eos)) {
            auto * r = LINK_OWNER(StreamsReadRequest, link, c->pending_reads.next);
            unlink_read(r);
            vstream_send_read_reply(c, r->token, r->size);
            loc_free(r);
        }
    }
}

/* Retries the oldest pending write of every client with the room that is free now. */
void retry_pending_writes(VStream * s) {
    for (ChannelLink * l = s->clients.next; l != &s->clients; l = l->next) {
        VStreamClient * c = LINK_OWNER(VStreamClient, stream_link, l);
        if (channel_link_empty(&c->pending_writes)) continue;
        auto * w = LINK_OWNER(StreamsWriteRequest, link, c->pending_writes.next);
        size_t accepted = 0;
        // An end-of-stream request has no data and size 0, so it is complete as soon as it is
        // taken: done 0 already reaches size 0.
        int rc = vstream_put_data(s, w->data ? w->data + w->done : nullptr,
                                  static_cast<size_t>(w->size - w->done), &accepted, w->eos);
        int error = rc < 0 ? errno : 0;
        if (rc == 0) w->done += accepted;
        if (rc < 0 || w->done >= w->size) vstream_finish_write(w, error);
        // A failed put means the stream has ended, so the writes queued behind this one cannot
        // succeed either.
        if (rc < 0) {
            while (!channel_link_empty(&c->pending_writes)) {
                vstream_finish_write(LINK_OWNER(StreamsWriteRequest, link, c->pending_writes.next),
                                     ERR_COMMAND_CANCELED);
            }
        }
    }
}

} // namespace

void vstream_init_tables(void) { ensure_tables(); }
ChannelLink * vstream_subscriptions(void) { ensure_tables(); return &subscriptions; }
VStreamClient * vstream_channel_first_client(TcfChannel * channel) {
    auto own = clients_by_channel.find(channel);
    if (own == clients_by_channel.end()) return nullptr;
    return LINK_OWNER(VStreamClient, channel_link, own->second.list.next);
}
uint64_t vstream_buffered(const VStream * stream) { return buffered_of(stream); }

int vstream_create(const char * type, const char * context_id, size_t size, int access,
                   VStreamEventCallback callback, void * arg, VStream ** out) {
    ensure_tables();
    auto * s = static_cast<VStream *>(loc_alloc_zero(sizeof(VStream)));
    copy_string_bounded(s->type, type, sizeof s->type);
    s->magic = VSTREAM_MAGIC;
    s->id = next_stream_id++;
    s->access = access & ~VSTREAM_ID_APART;
    s->apart = (access & VSTREAM_ID_APART) != 0;
    s->callback = callback;
    s->arg = arg;
    // The creator's own reference, given back by vstream_release.
    s->refcount = 1;
    channel_link_init(&s->clients);
    // The extra byte is the slot that stays unused, so the ring holds the full requested size.
    s->buffer = static_cast<unsigned char *>(loc_alloc(size + 1));
    s->size = size + 1;
    streams_by_id[s->id] = s;
    for (ChannelLink * l = subscriptions.next; l != &subscriptions; l = l->next) {
        auto * sub = LINK_OWNER(StreamsSubscription, link, l);
        if (strcmp(sub->type, s->type) != 0) continue;
        // The client is made before its created event is sent, so a subscriber that replies with a
        // command for this id finds it.
        vstream_client_new(s, sub->channel);
        guarded_write("Exception sending stream created event",
                      [&] { write_created_event(sub->channel, s, context_id); });
    }
    push_front(&stream_list, &s->link);
    *out = s;
    return 0;
}

int vstream_reset_ids(void) {
    if (!streams_by_id.empty()) return 0;
    next_stream_id = 0;
    return 1;
}

int vstream_id_text(VStream * stream, char * buf, size_t size) {
    return snprintf(buf, size, "%s%u", stream->apart ? VSTREAM_APART_ID_PREFIX : VSTREAM_ID_PREFIX, stream->id);
}

VStream * vstream_lookup(const char * id) {
    uint32_t n = 0;
    VStream * s = parse_stream_id(id, &n) ? find_any(n) : nullptr;
    // A released stream is hidden here, while vstream_client_find still returns its clients so
    // that they can read what is left.
    if (s == nullptr || s->deleted) {
        errno = ERR_INVALID_CONTEXT;
        return nullptr;
    }
    return s;
}

// Takes what fits and reports the number in done; the caller must offer the rest again. After the
// end has been put, done is left untouched, so callers set it beforehand, as retry_pending_writes
// does.
int vstream_put_data(VStream * s, const void * bytes, size_t n, size_t * done, int eos) {
    int error = 0;
    uint64_t accepted = 0;
    if (s->eos) {
        error = ERR_END_OF_FILE;
    } else {
        accepted = free_room_of(s);
        if (accepted > n) accepted = n;
        if (accepted > 0) copy_in(s, static_cast<const unsigned char *>(bytes), accepted);
        s->total += accepted;
        s->write_pos = (s->write_pos + accepted) % s->size;
        *done = static_cast<size_t>(accepted);
        // The end counts only with the last byte: 10 bytes with eos and room for 6 leave eos
        // clear, and the call with the other 4 must pass it again.
        if (eos && accepted == n) s->eos = 1;
    }
    if (s->access & VSTREAM_ACCESS_READ) {
        if (error == 0 && (s->eos || accepted > 0)) {
            // Replies come first, since they move the positions from which the next call works out
            // what can be dropped. With no client, the new bytes are dropped at once.
            serve_pending_reads(s);
            vstream_update_read_position(s);
        }
    } else {
        // Posted even when nothing fitted, so a write retried against a full ring still prompts
        // the owner to read.
        post_data_event(s);
    }
    // Set last, because the calls above may have changed errno.
    errno = error;
    return error ? -1 : 0;
}

int vstream_get_data(VStream * s, void * buf, size_t n, size_t * got, int * eos) {
    uint64_t buffered = buffered_of(s);
    uint64_t take = n;
    *eos = 0;
    // The end is reported only by a call that empties the ring or finds it empty: with 6 bytes
    // buffered and n 4, eos stays 0 and the owner must call again.
    if (take >= buffered) {
        take = buffered;
        *eos = s->eos;
    }
    *got = static_cast<size_t>(take);
    if (*eos) s->eos_delivered = 1;
    if (take > 0) copy_out(s, static_cast<unsigned char *>(buf), take);
    if (s->access & VSTREAM_ACCESS_WRITE) retry_pending_writes(s);
    // On a stream that clients read, this call copies without consuming; there the slowest client
    // decides when bytes go.
    if (!(s->access & VSTREAM_ACCESS_READ) && take > 0) {
        s->read_pos = (s->read_pos + take) % s->size;
        post_space_event(s);
    }
    return 0;
}

void vstream_release(VStream * stream) {
    // Stops events and lookups at once, while the clients' references keep the record and its
    // buffered bytes.
    stream->deleted = 1;
    drop_reference(stream);
}

void vstream_set_callback(VStream * stream, VStreamEventCallback callback, void * arg) {
    stream->callback = callback;
    stream->arg = arg;
}

VStreamClient * vstream_client_new(VStream * stream, TcfChannel * channel) {
    ensure_tables();
    auto * c = static_cast<VStreamClient *>(loc_alloc_zero(sizeof(VStreamClient)));
    channel_link_init(&c->pending_reads);
    channel_link_init(&c->pending_writes);
    c->stream = stream;
    c->channel = channel;
    // A new client starts at the oldest byte still buffered: with total 100 and 30 buffered, at
    // 70.
    c->position = stream->total - buffered_of(stream);
    ChannelClients & own = clients_by_channel[channel];
    // A new map entry is zeroed, so a null next marks a head not yet linked to itself. The map
    // leaves its nodes in place when it grows, which these self-links rely on.
    if (own.list.next == nullptr) channel_link_init(&own.list);
    push_front(&own.list, &c->channel_link);
    own.by_stream[stream->id] = c;
    push_front(&stream->clients, &c->stream_link);
    stream->refcount++;
    return c;
}

VStreamClient * vstream_client_find(TcfChannel * channel, const char * id) {
    ensure_tables();
    uint32_t n = 0;
    auto own = clients_by_channel.find(channel);
    if (parse_stream_id(id, &n) && own != clients_by_channel.end()) {
        auto it = own->second.by_stream.find(n);
        if (it != own->second.by_stream.end()) return it->second;
    }
    set_errno_fmt(ERR_UNSPECIFIED, "No such stream: %s", id);
    return nullptr;
}

// Frees the client, so a caller walking a client list must fetch the next link beforehand.
void vstream_client_dispose(VStreamClient * c) {
    VStream * s = c->stream;
    guarded_write("Exception sending stream deleted event", [&] { write_disposed_event(c->channel, s); });
    forget_client(c);
    channel_link_remove(&c->stream_link);
    while (!channel_link_empty(&c->pending_reads)) {
        auto * r = LINK_OWNER(StreamsReadRequest, link, c->pending_reads.next);
        guarded_write("Exception handling pending stream read command", [&] {
            OutputStream * out = &c->channel->output;
            write_reply_header(out, r->token);
            write_field(out, "null");
            write_error_field(out, ERR_COMMAND_CANCELED);
            json_write_int32(out, 0);
            write_stream(out, 0);
            json_write_bool(out, 1);
            write_stream(out, 0);
            write_stream(out, MARKER_EOM);
        });
        unlink_read(r);
        loc_free(r);
    }
    while (!channel_link_empty(&c->pending_writes)) {
        vstream_finish_write(LINK_OWNER(StreamsWriteRequest, link, c->pending_writes.next),
                             ERR_COMMAND_CANCELED);
    }
    // Comes after both queues are emptied, since unlink_read and vstream_finish_write still go
    // through the client.
    loc_free(c);
    s->refcount--;
    if (s->refcount == 0) {
        post_event(vstream_free, reinterpret_cast<void *>(static_cast<uintptr_t>(s->id)));
    } else if (s->access & VSTREAM_ACCESS_READ) {
        // This client may have been the slowest: if it and the oldest byte were at 10 and the next
        // client is at 40, 30 bytes can go.
        vstream_update_read_position(s);
    }
}

int vstream_queue_read(VStreamClient * c, const char * token, uint64_t size) {
    // Creates the entry at 0 for a channel with no waiting reads. At the limit the entry already
    // existed, so the early return leaves no empty one.
    int & count = pending_reads_by_channel[c->channel];
    if (count >= STREAMS_PENDING_READS_MAX) {
        set_errno_fmt(ERR_BUFFER_OVERFLOW, "Too many pending reads: at most %d per client",
                      STREAMS_PENDING_READS_MAX);
        return -1;
    }
    count++;
    auto * r = static_cast<StreamsReadRequest *>(loc_alloc_zero(sizeof(StreamsReadRequest)));
    r->client = c;
    copy_string_bounded(r->token, token, sizeof r->token);
    r->size = size;
    channel_link_append(&c->pending_reads, &r->link);
    return 0;
}

// Skips what the ring no longer holds and reports it as lost. With total 100, 20 buffered,
// position 70 and 8 asked, the client is 30 behind: 10 are lost, 8 are sent from 20 bytes before
// write_pos, and the position becomes 88.
void vstream_send_read_reply(VStreamClient * c, const char * token, uint64_t asked) {
    VStream * s = c->stream;
    uint64_t buffered = buffered_of(s);
    uint64_t behind = s->total - c->position;
    uint64_t available = behind < buffered ? behind : buffered;
    uint64_t lost = behind > buffered ? behind - buffered : 0;
    uint64_t sent = available < asked ? available : asked;
    uint64_t start = (s->write_pos + s->size - available) % s->size;
    // Moved before eos is worked out, so the reply that carries the last byte also carries the
    // end.
    c->position += sent + lost;
    int eos = c->position == s->total && s->eos;
    OutputStream * out = &c->channel->output;
    write_reply_header(out, token);
    if (sent == 0) {
        write_field(out, "null");
    } else {
        JsonBinaryWriter w;
        json_binary_writer_begin(&w, out, sent);
        // A range that passes the end of the buffer goes out in two pieces under one writer, which
        // was given the whole length.
        uint64_t first = s->size - start;
        if (first > sent) first = sent;
        json_binary_writer_write(&w, s->buffer + start, static_cast<size_t>(first));
        if (sent > first) json_binary_writer_write(&w, s->buffer, static_cast<size_t>(sent - first));
        json_binary_writer_end(&w);
        write_stream(out, 0);
    }
    write_error_field(out, 0);
    json_write_int32(out, static_cast<int32_t>(lost));
    write_stream(out, 0);
    json_write_bool(out, eos);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void vstream_update_read_position(VStream * s) {
    uint64_t before = buffered_of(s);
    uint64_t oldest = s->total - before;
    if (channel_link_empty(&s->clients)) {
        s->read_pos = s->write_pos;
    } else {
        uint64_t lowest = UINT64_MAX;
        for (ChannelLink * l = s->clients.next; l != &s->clients; l = l->next) {
            VStreamClient * c = LINK_OWNER(VStreamClient, stream_link, l);
            if (c->position < lowest) lowest = c->position;
        }
        // With total 100 and 30 buffered, the oldest byte is 70; clients at 85 and 90 let read_pos
        // move by 15.
        if (lowest > oldest) s->read_pos = (s->read_pos + (lowest - oldest)) % s->size;
    }
    if (buffered_of(s) != before) post_space_event(s);
}

// Answers the command, then unlinks and frees the request with its data, so callers must not touch
// it afterwards. Unlinking is what ends the loops that keep taking the first entry, and it happens
// even if the reply fails.
void vstream_finish_write(StreamsWriteRequest * request, int error) {
    TcfChannel * channel = request->client->channel;
    guarded_write("Exception handling pending stream write command", [&] {
        OutputStream * out = &channel->output;
        write_error_reply(out, request->token, error);
    });
    channel_link_remove(&request->link);
    request->client->held -= request->size;
    loc_free(request->data);
    loc_free(request);
}
