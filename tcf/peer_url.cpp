/* Peer URLs and transports: "TRANSPORT:host:port;name=value;..." into a PeerServer record, the
 * choice of server or outgoing connection by "TransportName", and the JSON form of a peer. */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "errors.h"
#include "json.h"
#include "memory.h"
#include "os.h"
#include "peer_url.h"
#include "protocol.h"

namespace {

// Turns URL text into a peer record, then uses the record's TransportName to choose a table entry
// whose functions create the server or the connection. The table starts empty, so add_transport
// has to run before either step can succeed. Names are compared by exact case, which works because
// the parser turns the prefix into upper case. A peer's attributes can also be rendered as JSON.
Transport transports[PEER_URL_MAX_TRANSPORTS];
int transport_count = 0;

const Transport * find_transport(const char * name) {
    for (int i = 0; i < transport_count; i++)
        if (strcmp(transports[i].name, name) == 0) return &transports[i];
    return nullptr;
}

void set_attr(PeerServer * ps, const char * name, const char * value) {
    peer_server_set_attr(ps, loc_strdup(name), loc_strdup(value));
}

void set_attr_range(PeerServer * ps, const char * name, const char * b, const char * e) {
    peer_server_set_attr(ps, loc_strdup(name), loc_strndup(b, (size_t)(e - b)));
}

// Does not depend on the locale, as isalpha does.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/* Reads the ";name=value" groups; false when one is malformed. */
bool parse_attributes(PeerServer * ps, const char * p) {
    // Each group needs a name and '=', but the value may be empty and may itself contain '=':
    // ";Name=a=b" stores "a=b". A lone trailing ';' is malformed. Groups read before a bad one
    // stay set, so the caller deletes the record.
    while (*p == ';') {
        const char * name = ++p;
        while (*p != 0 && *p != '=' && *p != ';') p++;
        if (*p != '=' || p == name) return false;
        const char * name_end = p++;
        const char * value = p;
        while (*p != 0 && *p != ';') p++;
        peer_server_set_attr(ps, loc_strndup(name, (size_t)(name_end - name)),
                             loc_strndup(value, (size_t)(p - value)));
    }
    return *p == 0;
}

// Only a nonzero decimal number hides the peer; text such as "yes" reads as 0.
int hidden_value(PeerServer * peer) {
    const char * hidden = peer_server_get_attr(peer, "Hidden", nullptr);
    if (hidden == nullptr) return 0;
    return (int)strtol(hidden, nullptr, 10);
}

} // namespace

extern "C" {

PeerServer * parse_server_url(const char * text) {
    PeerServer * ps = peer_server_new();
    // Defaults go in first so that later parts of the URL replace them: ";Name=X" overrides "TCF
    // Agent", and ";Port=" overrides the positional port.
    set_attr(ps, "Name", "TCF Agent");
    set_attr(ps, "OSName", get_os_name());
    const char * user = get_user_name();
    if (user != nullptr) set_attr(ps, "UserName", user);
    set_attr(ps, "AgentID", get_agent_id());

    const char * p = text;
    const char * q = p;
    while (is_ascii_letter(*q)) q++;
    if (*q == ':' && q - p <= PEER_URL_MAX_TRANSPORT) {
        char transport[PEER_URL_MAX_TRANSPORT + 1];
        size_t n = (size_t)(q - p);
        for (size_t i = 0; i < n; i++) transport[i] = (char)toupper((unsigned char)p[i]);
        transport[n] = 0;
        set_attr(ps, "TransportName", transport);
        p = q + 1;
    }
    const char * host = p;
    while (*p != 0 && *p != ':' && *p != ';') p++;
    // An empty part sets no attribute: "TCP::1534" yields a Port but no Host.
    if (p > host) set_attr_range(ps, "Host", host, p);
    if (*p == ':') {
        const char * port = ++p;
        while (*p != 0 && *p != ';') p++;
        if (p > port) set_attr_range(ps, "Port", port, p);
    }
    if (!parse_attributes(ps, p)) {
        peer_server_delete(ps);
        return nullptr;
    }
    return ps;
}

ChannelServer * server_create_for_transport(PeerServer * peer) {
    const char * transport = peer_server_get_attr(peer, "TransportName", nullptr);
    if (transport == nullptr) {
        set_attr(peer, "TransportName", "TCP");
        transport = "TCP";
    }
    // Set before the transport runs, because it may copy the flags into the record it publishes,
    // as the pipe server does.
    peer->flags |= PS_FLAG_LOCAL;
    if (hidden_value(peer) == 0) peer->flags |= PS_FLAG_DISCOVERABLE;
    const Transport * t = find_transport(transport);
    /* "SSL" would serve plain text under a secure name: it has no entry, so it is refused like
     * any unknown transport. */
    if (t == nullptr) {
        errno = ERR_INVALID_TRANSPORT;
        return nullptr;
    }
    return t->server_create(peer);
}

ConnectAttempt connect_to_peer(PeerServer * peer, ChannelConnectCallback done, void * arg) {
    const Transport * t = find_transport(peer_server_get_attr(peer, "TransportName", "TCP"));
    if (t == nullptr) {
        // Runs inside this call, so arg must be ready beforehand; the empty attempt returned then
        // makes connect_attempt_abandon give 0.
        done(arg, ERR_INVALID_TRANSPORT, nullptr);
        return ConnectAttempt{};
    }
    return t->connect(peer, done, arg);
}

int connect_attempt_abandon(ConnectAttempt attempt) {
    if (attempt.abandon == nullptr) return 0;
    attempt.abandon(attempt.attempt);
    return 1;
}

// Copies the struct but not the name text, which must outlive the table. Searching for the name
// first lets an entry be replaced even when all eight are taken; a ninth name aborts the process.
void add_transport(const Transport * transport) {
    for (int i = 0; i < transport_count; i++) {
        if (strcmp(transports[i].name, transport->name) == 0) {
            transports[i] = *transport;
            return;
        }
    }
    if (transport_count == PEER_URL_MAX_TRANSPORTS) {
        fprintf(stderr, "Transport table full: %s not added\n", transport->name);
        abort();
    }
    transports[transport_count++] = *transport;
}

// The ID is left out, because it is held in its own field and not among the attributes.
char * peer_props_to_json(PeerServer * peer) {
    ByteBufferStream bbs;
    OutputStream * out = byte_buffer_stream_init(&bbs);
    out->write(out, '{');
    for (uint32_t i = 0; i < peer->count; i++) {
        if (i > 0) out->write(out, ',');
        json_write_string(out, peer->attrs[i].name);
        out->write(out, ':');
        json_write_string(out, peer->attrs[i].value);
    }
    out->write(out, '}');
    // Terminates the text so that the taken buffer can be used as a C string.
    out->write(out, 0);
    char * data = nullptr;
    byte_buffer_stream_take(&bbs, &data, nullptr);
    return data;
}

ChannelServer * unix_server_create(PeerServer *) {
    errno = ERR_UNSUPPORTED_COMMAND;
    return nullptr;
}

ConnectAttempt unix_connect(PeerServer *, ChannelConnectCallback done, void * arg) {
    done(arg, ERR_INVALID_TRANSPORT, nullptr);
    return ConnectAttempt{};
}

// Takes effect only once passed to add_transport; until then a "UNIX" server request fails with
// ERR_INVALID_TRANSPORT instead of ERR_UNSUPPORTED_COMMAND.
const Transport unix_transport = {"UNIX", unix_server_create, unix_connect};

void print_ssl_unavailable(void) { fputs("SSL support not available\n", stderr); }

} // extern "C"
