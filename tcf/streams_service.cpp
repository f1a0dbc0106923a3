/* Streams service: argument parsing, command bodies and replies over virtual streams. Reads
 * without data and writes without room stay pending and are answered by the virtual-stream
 * layer when data or room arrives. */
#include "streams_service.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "json.h"
#include "memory.h"
#include "os.h"
#include "protocol.h"
#include "trace.h"
#include "vstream.h"

namespace {

// A command handler reads its arguments from the channel input, calls the matching streams_
// function and turns a negative result into an error reply from errno. The read, write and eos
// functions answer successful requests themselves or queue them, so their handlers reply only on
// failure; the other handlers reply in both cases. Subscriptions are held both in a list shared
// with the virtual-stream layer and in a map by channel, and the two must change together. When a
// channel closes, its stream clients and subscriptions are released.
constexpr size_t kChunk = 256;
bool service_ready = false;

template <class T>
T * owner_of(ChannelLink * p, size_t offset) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(p) - offset);
}
#define OWNER(T, field, p) owner_of<T>((p), offsetof(T, field))

/* Each channel's subscriptions, so a subscribe or unsubscribe looks only at its own channel's
 * (at most STREAMS_SUBSCRIPTIONS_MAX) instead of every channel's. */
std::unordered_map<TcfChannel *, std::vector<StreamsSubscription *>> subscriptions_by_channel;

StreamsSubscription * find_subscription(TcfChannel * channel, const char * type) {
    auto it = subscriptions_by_channel.find(channel);
    if (it == subscriptions_by_channel.end()) return nullptr;
    for (StreamsSubscription * s : it->second) {
        if (strcmp(s->type, type) == 0) return s;
    }
    return nullptr;
}

void free_subscription(StreamsSubscription * s) {
    // Unlinks only from the shared list; the caller must take the pointer out of the channel's
    // vector.
    channel_link_remove(&s->link);
    loc_free(s);
}

void read_id_arg(InputStream * in, char * id, size_t size) {
    json_read_string_buf(in, id, size);
    // The zero byte that ends the argument must be consumed too, or the next argument would start
    // on it.
    json_expect_char(in, 0);
}

// Takes over data, which may be null when size is 0. Appending at the end keeps the client's
// writes in the order they arrived, and held grows by the bytes now waiting, which streams_write
// checks against its limit.
void queue_write(VStreamClient * c, const char * token, unsigned char * data, uint64_t size, int eos) {
    auto * w = static_cast<StreamsWriteRequest *>(loc_alloc_zero(sizeof(StreamsWriteRequest)));
    w->client = c;
    copy_string_bounded(w->token, token, sizeof w->token);
    w->data = data;
    w->size = size;
    w->eos = eos;
    c->held += size;
    channel_link_append(&c->pending_writes, &w->link);
}

/* Bytes of a write that did not fit, grown only by what actually arrives. */
struct HoldBlock {
    unsigned char * data = nullptr;
    uint64_t length = 0;
    uint64_t capacity = 0;
    void append(const void * bytes, size_t n) {
        if (length + n > capacity) {
            // Starts at 1024 bytes and doubles: with 1000 held and 100 arriving, 1100 exceeds 1024
            // and the block grows to 2048. The next line covers a piece larger than the doubled
            // size.
            capacity = capacity ? capacity * 2 : kChunk * 4;
            if (capacity < length + n) capacity = length + n;
            data = static_cast<unsigned char *>(loc_realloc(data, static_cast<size_t>(capacity)));
        }
        memcpy(data + length, bytes, n);
        length += n;
    }
    // Gives up ownership, so the destructor frees nothing that a queued write now uses. The length
    // stays as it was.
    unsigned char * release() {
        unsigned char * d = data;
        data = nullptr;
        return d;
    }
    ~HoldBlock() { loc_free(data); }
};

void cmd_subscribe(char * token, TcfChannel * c) {
    char type[VSTREAM_TEXT_SIZE];
    read_id_arg(&c->input, type, sizeof type);
    // The whole message is read before the subscription changes, so a malformed one fails without
    // effect.
    json_expect_char(&c->input, MARKER_EOM);
    streams_reply_error(c, token, streams_subscribe(c, type) < 0 ? errno : 0);
}

void cmd_unsubscribe(char * token, TcfChannel * c) {
    char type[VSTREAM_TEXT_SIZE];
    read_id_arg(&c->input, type, sizeof type);
    json_expect_char(&c->input, MARKER_EOM);
    streams_reply_error(c, token, streams_unsubscribe(c, type) < 0 ? errno : 0);
}

void cmd_read(char * token, TcfChannel * c) {
    char id[VSTREAM_TEXT_SIZE];
    read_id_arg(&c->input, id, sizeof id);
    uint32_t size = json_read_uint32(&c->input);
    json_expect_char(&c->input, 0);
    json_expect_char(&c->input, MARKER_EOM);
    // A failed read is answered with the full set of result fields, not with the plain error
    // reply.
    if (streams_read(c, token, id, size) < 0) streams_reply_read_failure(c, token, errno);
}

void cmd_write(char * token, TcfChannel * c) {
    char id[VSTREAM_TEXT_SIZE];
    read_id_arg(&c->input, id, sizeof id);
    int32_t size = json_read_int32(&c->input);
    json_expect_char(&c->input, 0);
    int rc = streams_write(c, token, id, size, &c->input);
    // Saved at once, because reading the rest of the message may change errno.
    int error = errno;
    json_expect_char(&c->input, 0);
    json_expect_char(&c->input, MARKER_EOM);
    if (rc < 0) streams_reply_error(c, token, error);
}

void cmd_eos(char * token, TcfChannel * c) {
    char id[VSTREAM_TEXT_SIZE];
    read_id_arg(&c->input, id, sizeof id);
    json_expect_char(&c->input, MARKER_EOM);
    if (streams_eos(c, token, id) < 0) streams_reply_error(c, token, errno);
}

void cmd_connect(char * token, TcfChannel * c) {
    char id[VSTREAM_TEXT_SIZE];
    read_id_arg(&c->input, id, sizeof id);
    json_expect_char(&c->input, MARKER_EOM);
    streams_reply_error(c, token, streams_connect(c, token, id) < 0 ? errno : 0);
}

void cmd_disconnect(char * token, TcfChannel * c) {
    char id[VSTREAM_TEXT_SIZE];
    read_id_arg(&c->input, id, sizeof id);
    json_expect_char(&c->input, MARKER_EOM);
    streams_reply_error(c, token, streams_disconnect(c, token, id) < 0 ? errno : 0);
}

void streams_channel_closed(TcfChannel * channel) {
    // Asks for the first client anew in each round, since disposing of one changes the list. The
    // loop relies on the disposal removing it from the channel.
    while (VStreamClient * c = vstream_channel_first_client(channel)) {
        log_trace(0, "Stream is left connected by client: " VSTREAM_ID_PREFIX "%u", c->stream->id);
        vstream_client_dispose(c);
    }
    auto it = subscriptions_by_channel.find(channel);
    if (it == subscriptions_by_channel.end()) return;
    // The vector's pointers dangle after this loop, so the map entry is erased right away.
    for (StreamsSubscription * s : it->second) free_subscription(s);
    subscriptions_by_channel.erase(it);
}

} // namespace

void streams_reply_error(TcfChannel * c, const char * token, int error) {
    write_error_reply(&c->output, token, error);
}

void streams_reply_read_failure(TcfChannel * c, const char * token, int error) {
    OutputStream * out = &c->output;
    write_reply_header(out, token);
    // Takes the place of the data; the error, a zero count and false follow, each ended by a zero
    // byte, so a client can parse a failed read like a successful one.
    write_field(out, "null");
    write_error_field(out, error);
    json_write_int32(out, 0);
    write_stream(out, 0);
    json_write_bool(out, 0);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void streams_service_init(ProtocolContext * protocol) {
    // The tables and the close listener are shared by all protocols and are set up once, while the
    // handlers are added for each protocol passed in.
    if (!service_ready) {
        vstream_init_tables();
        add_channel_close_listener(streams_channel_closed);
        service_ready = true;
    }
    static const StreamsCommands local = {
        .subscribe = cmd_subscribe,
        .unsubscribe = cmd_unsubscribe,
        .read = cmd_read,
        .write = cmd_write,
        .eos = cmd_eos,
        .connect = cmd_connect,
        .disconnect = cmd_disconnect,
    };
    streams_register_commands(protocol, &local);
}

void streams_register_commands(ProtocolContext * protocol, const StreamsCommands * handlers) {
    add_command_handler(protocol, STREAMS_SERVICE_NAME, "subscribe", handlers->subscribe);
    add_command_handler(protocol, STREAMS_SERVICE_NAME, "unsubscribe", handlers->unsubscribe);
    add_command_handler(protocol, STREAMS_SERVICE_NAME, "read", handlers->read);
    add_command_handler(protocol, STREAMS_SERVICE_NAME, "write", handlers->write);
    add_command_handler(protocol, STREAMS_SERVICE_NAME, "eos", handlers->eos);
    add_command_handler(protocol, STREAMS_SERVICE_NAME, "connect", handlers->connect);
    add_command_handler(protocol, STREAMS_SERVICE_NAME, "disconnect", handlers->disconnect);
}

int streams_subscribe(TcfChannel * channel, const char * type) {
    // A second subscription to the same type on one channel is an error and changes nothing.
    if (find_subscription(channel, type) != nullptr) {
        set_errno_msg(ERR_UNSPECIFIED, "Already subscribed");
        return -1;
    }
    // This lookup creates the channel's vector when it has none yet.
    std::vector<StreamsSubscription *> & own = subscriptions_by_channel[channel];
    if (own.size() >= STREAMS_SUBSCRIPTIONS_MAX) {
        set_errno_fmt(ERR_BUFFER_OVERFLOW, "Too many subscriptions: at most %d per client",
                      STREAMS_SUBSCRIPTIONS_MAX);
        return -1;
    }
    auto * s = static_cast<StreamsSubscription *>(loc_alloc_zero(sizeof(StreamsSubscription)));
    copy_string_bounded(s->type, type, sizeof s->type);
    s->channel = channel;
    ChannelLink * head = vstream_subscriptions();
    // Links the new entry directly behind the head, so the newest comes first. The head must
    // already be set up as a ring, because head->next is dereferenced.
    s->link.next = head->next;
    s->link.prev = head;
    head->next->prev = &s->link;
    head->next = &s->link;
    own.push_back(s);
    return 0;
}

int streams_unsubscribe(TcfChannel * channel, const char * type) {
    StreamsSubscription * s = find_subscription(channel, type);
    if (s == nullptr) {
        errno = ERR_INVALID_CONTEXT;
        return -1;
    }
    std::vector<StreamsSubscription *> & own = subscriptions_by_channel[channel];
    // The pointer leaves the vector before the record is freed. find_subscription took it from
    // this same vector, so the search succeeds.
    own.erase(std::find(own.begin(), own.end(), s));
    // Channels without subscriptions keep no map entry. The reference own is invalid after this.
    if (own.empty()) subscriptions_by_channel.erase(channel);
    free_subscription(s);
    return 0;
}

int streams_read(TcfChannel * channel, const char * token, const char * id, uint32_t size) {
    VStreamClient * c = vstream_client_find(channel, id);
    if (c == nullptr) return -1;
    VStream * s = c->stream;
    if (!(s->access & VSTREAM_ACCESS_READ)) {
        errno = ERR_UNSUPPORTED_COMMAND;
        return -1;
    }
    // Answers at once when the client has not reached the end of the stream's data, or when no
    // more will come. Only a client that is level with an open stream has to wait.
    if (c->position != s->total || s->eos) {
        vstream_send_read_reply(c, token, size);
        // The reply may have moved this client forward, so the stream's read position is worked
        // out again after it.
        vstream_update_read_position(s);
        return 0;
    }
    return vstream_queue_read(c, token, size);
}

int streams_write(TcfChannel * channel, const char * token, const char * id, int32_t size,
                  InputStream * input) {
    int error = 0;
    VStreamClient * c = vstream_client_find(channel, id);
    if (c == nullptr) error = errno;
    else if (!(c->stream->access & VSTREAM_ACCESS_WRITE)) error = ERR_UNSUPPORTED_COMMAND;
    if (error == 0 && size < 0) error = ERR_INVALID_DATA_SIZE;
    // Earlier writes that still wait must go first, so new bytes are held even if the stream has
    // room now. The pointer is used only without an error, which means the client was found.
    bool holding = error == 0 && !channel_link_empty(&c->pending_writes);
    HoldBlock hold;
    uint64_t expected = size < 0 ? 0 : static_cast<uint64_t>(size);
    uint64_t accepted = 0;
    uint64_t received = 0;
    JsonBinaryReader r;
    json_binary_reader_begin(&r, input);
    unsigned char chunk[kChunk];
    for (;;) {
        size_t got = json_binary_reader_read(&r, chunk, sizeof chunk);
        if (got == 0) break;
        received += got;
        // After an error the loop goes on reading without using the bytes, so that the input ends
        // up behind the binary argument and the next one can be parsed.
        if (error != 0) continue;
        // With size 600 and pieces of 256, 256 and 88, suppose the stream takes the first whole
        // and 100 of the second: accepted is 356 and 156 are held. Then 600 - 356 - 156 = 88 are
        // left, the third piece is held too, and 244 bytes get queued.
        uint64_t left = expected - accepted - hold.length;
        size_t use = got < left ? got : static_cast<size_t>(left);
        // Bytes beyond the announced size are not stored but still count in received, so the final
        // comparison reports them.
        if (use == 0) continue;
        size_t took = 0;
        if (!holding) {
            if (vstream_put_data(c->stream, chunk, use, &took, 0) < 0) {
                error = errno;
                continue;
            }
            accepted += took;
            if (took == use) continue;
            // Once a piece did not fit whole, later ones must be held behind its remainder, or the
            // data would change order.
            holding = true;
        }
        // The limit covers what the client's queued writes hold, what this write holds so far and
        // the new remainder, and it is checked before the block grows.
        if (c->held + hold.length + (use - took) > STREAMS_HOLD_MAX) {
            error = ERR_BUFFER_OVERFLOW;
            continue;
        }
        hold.append(chunk + took, use - took);
    }
    json_binary_reader_end(&r);
    // Catches both too few and too many bytes against the announced size.
    if (error == 0 && received != expected) error = ERR_INVALID_DATA_SIZE;
    if (error != 0) {
        errno = error;
        return -1;
    }
    if (holding) {
        // The length is read before release. An empty write behind waiting ones is queued as well,
        // with null data, so its reply keeps its turn.
        uint64_t n = hold.length;
        queue_write(c, token, hold.release(), n, 0);
        return 0;
    }
    streams_reply_error(channel, token, 0);
    return 0;
}

int streams_eos(TcfChannel * channel, const char * token, const char * id) {
    VStreamClient * c = vstream_client_find(channel, id);
    if (c == nullptr) return -1;
    if (!(c->stream->access & VSTREAM_ACCESS_WRITE)) {
        errno = ERR_UNSUPPORTED_COMMAND;
        return -1;
    }
    // The end mark must not overtake data still waiting, so it joins the queue as a request
    // without bytes.
    if (!channel_link_empty(&c->pending_writes)) {
        queue_write(c, token, nullptr, 0, 1);
        return 0;
    }
    size_t done = 0;
    // Passes no bytes, only the end flag.
    if (vstream_put_data(c->stream, nullptr, 0, &done, 1) < 0) return -1;
    streams_reply_error(channel, token, 0);
    return 0;
}

int streams_connect(TcfChannel * channel, const char * token, const char * id) {
    (void)token;
    // Connecting again succeeds without making a second client for the same channel and stream.
    if (vstream_client_find(channel, id) != nullptr) return 0;
    VStream * s = vstream_lookup(id);
    // The handler reports errno here, so it relies on the lookup having set it.
    if (s == nullptr) return -1;
    vstream_client_new(s, channel);
    return 0;
}

int streams_disconnect(TcfChannel * channel, const char * token, const char * id) {
    (void)token;
    VStreamClient * c = vstream_client_find(channel, id);
    if (c == nullptr) return -1;
    vstream_client_dispose(c);
    return 0;
}
