/* Locator service. The redirect command connects onward with a client connect (the transports'
 * outgoing connection, with a deadline, given up when the client leaves), whose name resolution and
 * connect run off the dispatch thread; the client's channel waits in the redirecting state
 * meanwhile. */
#include "locator.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "client_connect.h"
#include "errors.h"
#include "exceptions.h"
#include "json.h"
#include "memory.h"
#include "os.h"
#include "peer_url.h"
#include "protocol.h"
#include "proxy.h"

namespace {

// Answers the Locator commands and announces peer changes. Each command handler reads its
// arguments up to the end marker, then writes a reply header, an error field, its result if it has
// one, and the closing marker. A redirect is split in two: the handler parses the peer and starts
// the connect, and a callback later sends the reply, with a heap record carrying the token between
// them. Peer objects have one reader and one writer, the latter shared by the peer list and the
// change events.
constexpr size_t kIdSize = 256;

// Allocated by locator_redirect and freed by locator_redirect_connect_done. It holds a copy of the
// token, so the later reply does not depend on the handler's buffer.
struct PendingRedirect {
    char token[kIdSize];
};

// Lets a peer parsed from a message be deleted on each way out of the handler, including an
// exception thrown while reading.
struct PeerDeleter {
    void operator()(PeerServer * ps) const { peer_server_delete(ps); }
};
using PeerPtr = std::unique_ptr<PeerServer, PeerDeleter>;

// Writes only the header and the error field. The caller adds any result and the MARKER_EOM that
// ends the message.
void reply_empty(TcfChannel * c, const char * token, int error) {
    write_reply_header(&c->output, token);
    write_error_field(&c->output, error);
}

/* A peer object read from a client: its attributes are indexed by name while they arrive, so a
 * long list costs no quadratic search, and their number is bounded like other lists a peer sends. */
struct PeerObjectReader {
    PeerServer * peer;
    // Holds slot numbers in peer->attrs rather than pointers, so entries stay right even if the
    // array moves as it grows.
    std::unordered_map<std::string, uint32_t> index;
};

// Called for each member of the object. The value is heap text that must end up owned by the peer
// or be freed here; a null result from the string reader is replaced by an empty string.
void read_peer_attribute(InputStream * in, const char * name, void * arg) {
    auto * r = static_cast<PeerObjectReader *>(arg);
    char * value = json_read_string_alloc(in);
    if (value == nullptr) value = loc_strdup("");
    // The id is kept out of the index, so it does not count towards LOCATOR_MAX_PEER_ATTRS.
    if (strcmp(name, "ID") == 0) {
        peer_server_set_attr(r->peer, loc_strdup(name), value);
        return;
    }
    auto found = r->index.find(name);
    if (found != r->index.end()) {
        // A repeated name keeps its first position and name copy; only the value is replaced,
        // after the old one is freed.
        loc_free(r->peer->attrs[found->second].value);
        r->peer->attrs[found->second].value = value;
        return;
    }
    // Tested after the lookup, so at 1024 names a repeated one is still accepted and only a new
    // one throws. The value has no owner yet and must be freed before the throw.
    if (r->index.size() >= LOCATOR_MAX_PEER_ATTRS) {
        loc_free(value);
        throw_exception(ERR_BUFFER_OVERFLOW);
    }
    // Records the slot the next line is to fill, so it must run before the append: with two
    // attributes present, the new one gets index 2.
    r->index.emplace(name, r->peer->count);
    peer_server_append_attr(r->peer, loc_strdup(name), value);
}

void locator_sync(char * token, TcfChannel * c) {
    json_expect_char(&c->input, MARKER_EOM);
    reply_empty(c, token, 0);
    write_stream(&c->output, MARKER_EOM);
}

void locator_get_agent_id(char * token, TcfChannel * c) {
    json_expect_char(&c->input, MARKER_EOM);
    reply_empty(c, token, 0);
    json_write_string(&c->output, get_agent_id());
    write_stream(&c->output, 0);
    write_stream(&c->output, MARKER_EOM);
}

struct PeerListWriter {
    OutputStream * out;
    bool first;
};

// The flag puts a comma before each peer but the first, so an empty list comes out as [].
int write_listed_peer(PeerServer * ps, void * arg) {
    auto * w = static_cast<PeerListWriter *>(arg);
    if (!w->first) write_stream(w->out, ',');
    w->first = false;
    locator_write_peer(w->out, ps);
    return 0;
}

void locator_get_peers(char * token, TcfChannel * c) {
    json_expect_char(&c->input, MARKER_EOM);
    reply_empty(c, token, 0);
    PeerListWriter w{&c->output, true};
    write_stream(&c->output, '[');
    peer_server_for_each(write_listed_peer, &w);
    write_stream(&c->output, ']');
    write_stream(&c->output, 0);
    write_stream(&c->output, MARKER_EOM);
}

void locator_redirect_connect_done(TcfChannel * client, void * arg, int error, TcfChannel * target) {
    // Ownership is taken before anything else, so the record is freed on each return below.
    std::unique_ptr<PendingRedirect> pending(static_cast<PendingRedirect *>(arg));
    // With the client gone there is nobody to reply to or to own the new connection, so the
    // target, if any, is closed here.
    if (channel_is_closed(client)) {
        if (target != nullptr) channel_close(target);
        return;
    }
    // A failed connect takes the client back out of the redirecting state, so it can go on using
    // this channel; the reply then carries the error.
    if (error != 0)
        client->state = CHANNEL_CONNECTED;
    else
        proxy_open(client, target);
    reply_empty(client, pending->token, error);
    write_stream(&client->output, MARKER_EOM);
}

// Accepts either a whole peer object or the id of a known peer. Only a parsed peer goes into
// owned; one found by id belongs to the peer table and must not be deleted here. The parsed peer
// is deleted when the handler returns, so client_connect may not hold on to the pointer.
void locator_redirect(char * token, TcfChannel * c) {
    InputStream * in = &c->input;
    PeerPtr owned;
    PeerServer * peer = nullptr;
    if (json_peek_char(in) == '{') {
        owned.reset(peer_server_new());
        locator_read_peer_object(in, owned.get());
        peer = owned.get();
    } else {
        char id[kIdSize];
        json_read_string_buf(in, id, sizeof id);
        peer = peer_server_lookup(id);
    }
    json_expect_char(in, 0);
    json_expect_char(in, MARKER_EOM);
    // Checked only after the rest of the message has been read, so an unknown id leaves the input
    // at the start of the next message.
    if (peer == nullptr) {
        reply_empty(c, token, ERR_UNKNOWN_PEER);
        write_stream(&c->output, MARKER_EOM);
        return;
    }
    // Set before the connect starts, because the callback puts the state back on failure.
    c->state = CHANNEL_REDIRECT_RECEIVED;
    auto * pending = new PendingRedirect{};
    copy_string_bounded(pending->token, token, sizeof pending->token);
    client_connect(c, peer, locator_redirect_connect_done, pending);
}

// Listener for the peer table; arg is the broadcast group's output stream. An added or changed
// peer is sent in full, while a heartbeat or removal carries only the id.
void locator_peer_changed(PeerServer * ps, int kind, void * arg) {
    if (!(ps->flags & PS_FLAG_DISCOVERABLE)) return;
    auto * out = static_cast<OutputStream *>(arg);
    // Indexed by the event kind, so the order must match the PS_EVENT_ values; the range test
    // below guards the lookup.
    static const char * const names[] = {"peerAdded", "peerChanged", "peerHeartBeat", "peerRemoved"};
    if (kind < PS_EVENT_ADDED || kind > PS_EVENT_REMOVED) return;
    write_field(out, "E");
    write_field(out, LOCATOR_SERVICE_NAME);
    write_field(out, names[kind]);
    if (kind == PS_EVENT_ADDED || kind == PS_EVENT_CHANGED) locator_write_peer(out, ps);
    else json_write_string(out, ps->id);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

} // namespace

// The index starts empty, so attributes already in the peer are not seen as duplicates; pass a
// fresh peer. If reading throws, the peer keeps what was added so far and the caller still owns
// it.
void locator_read_peer_object(InputStream * in, PeerServer * peer) {
    PeerObjectReader reader{peer, {}};
    json_read_object_fields(in, read_peer_attribute, &reader);
}

void locator_write_peer(OutputStream * out, PeerServer * ps) {
    write_stream(out, '{');
    json_write_string(out, "ID");
    write_stream(out, ':');
    json_write_string(out, ps->id);
    write_stream(out, ',');
    json_write_string(out, "Flags");
    write_stream(out, ':');
    json_write_uint32(out, static_cast<uint32_t>(ps->flags));
    for (uint32_t i = 0; i < ps->count; i++) {
        write_stream(out, ',');
        json_write_string(out, ps->attrs[i].name);
        write_stream(out, ':');
        json_write_string(out, ps->attrs[i].value);
    }
    write_stream(out, '}');
}

// The listener keeps the address of the group's stream, so the group must live as long as events
// can arrive.
void init_locator_service(ProtocolContext * protocol, BroadcastGroup * group) {
    peer_server_add_change_listener(locator_peer_changed, &group->out);
    add_command_handler(protocol, LOCATOR_SERVICE_NAME, "sync", locator_sync);
    add_command_handler(protocol, LOCATOR_SERVICE_NAME, "redirect", locator_redirect);
    add_command_handler(protocol, LOCATOR_SERVICE_NAME, "getPeers", locator_get_peers);
    add_command_handler(protocol, LOCATOR_SERVICE_NAME, "getAgentID", locator_get_agent_id);
}
