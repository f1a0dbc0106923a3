/* Proxy between a host channel and a target channel. Messages are copied item by item from one
 * channel's input to the other's output without decoding their JSON; the traffic log sees each
 * item while it is copied. */
#include "proxy.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "channel_bounds.h"
#include "deadline_queue.h"
#include "errors.h"
#include "exceptions.h"
#include "json.h"
#include "locator.h"
#include "memory.h"
#include "os.h"
#include "peer_servers.h"
#include "peer_url.h"
#include "protocol.h"
#include "trace.h"

namespace {

// The ends array has to stay the first member: pair_of turns the address of the host end straight
// into the address of the pair. The pair comes zeroed from loc_alloc_zero and no constructor runs.
struct ProxyPair {
    ProxyEnd ends[2]; /* host first, target second */
    BroadcastGroup * group;
    Deadline hello_deadline; /* armed while the target's Hello is awaited */
    int redirects;           /* made by the client so far, the one that opened the proxy included */
    int redirects_pending;   /* redirects on their way to the target */
};

// Travels as the argument of a redirect sent to the target and is freed in proxy_redirect_done.
// While it exists it holds one reference on the host, taken in proxy_redirect_command.
struct PendingRedirect {
    TcfChannel * host;
    char token[PROXY_TOKEN_SIZE];
};

constexpr size_t kBlockShortcut = 256;
constexpr const char * kZeroCopy = "ZeroCopy";

DeadlineQueue hello_deadlines = DEADLINE_QUEUE_INIT(PROXY_HELLO_DEADLINE_MS);
ProxyConnectListener listeners[PROXY_MAX_CONNECT_LISTENERS];
int listener_count = 0;
ProxyLogFilter log_filter = nullptr;
int next_proxy_id = 0;
int live_proxies = 0;

void proxy_connecting(TcfChannel * channel);
void proxy_connected(TcfChannel * channel);
void proxy_disconnected(TcfChannel * channel);
void proxy_forward_message(TcfChannel * channel, char ** fields, int count);

ProxyEnd * end_of(TcfChannel * channel) { return static_cast<ProxyEnd *>(channel->proxy_entry); }
// The step is +1 in ends[0] and -1 in ends[1], so adding it reaches the opposite end from either
// side.
ProxyEnd * other_of(ProxyEnd * end) { return end + end->step; }
ProxyPair * pair_of(ProxyEnd * end) {
    return reinterpret_cast<ProxyPair *>(end->step > 0 ? end : end - 1);
}
ProxyEnd * host_end(ProxyEnd * end) { return end->step > 0 ? end : end - 1; }
ProxyEnd * target_end(ProxyEnd * end) { return end->step > 0 ? end + 1 : end; }

// The queue hands back only the Deadline, so the pair's address is found by subtracting the
// member's offset within it.
ProxyPair * pair_of_deadline(Deadline * d) {
    return reinterpret_cast<ProxyPair *>(reinterpret_cast<char *>(d) - offsetof(ProxyPair, hello_deadline));
}

/* The target did not send its Hello in time: the client learns why, and its close ends the target. */
void hello_deadline_expired(Deadline * d) {
    ProxyPair * pair = pair_of_deadline(d);
    TcfChannel * host = pair->ends[0].channel;
    log_trace(LOG_PROXY, "Proxy %d: no Hello from the target within %u ms", pair->ends[0].proxy_id,
              PROXY_HELLO_DEADLINE_MS);
    int error = set_errno_fmt(ERR_WIN32_BASE + OS_WSAETIMEDOUT, "The target agent sent no Hello within %u s",
                              PROXY_HELLO_DEADLINE_MS / 1000);
    // Closing the host is enough, as proxy_disconnected then closes the target. If the host is
    // already gone, the target is closed directly, which lets the second disconnect free the pair.
    if (host->state != CHANNEL_DISCONNECTED)
        host->close(host, error);
    else
        channel_close(pair->ends[1].channel);
}

void call_listeners(TcfChannel * host, TcfChannel * target) {
    for (int i = 0; i < listener_count; i++) listeners[i](host, target);
}

/* Announces every service of `from` except ZeroCopy on behalf of `protocol`. */
void copy_services(TcfChannel * from, ProtocolContext * protocol) {
    for (int i = 0; i < from->remote_service_count; i++) {
        const char * name = from->remote_services[i];
        log_trace(LOG_PROXY, "    %s", name);
        if (strcmp(name, kZeroCopy) != 0) protocol_add_service_name(protocol, name);
    }
}

ProtocolContext * new_forwarding_protocol() {
    ProtocolContext * p = protocol_alloc();
    set_default_message_handler(p, proxy_forward_message);
    return p;
}

// The channel borrows the end's protocol without taking a reference. That is why
// proxy_disconnected clears the channel's pointer and releases the protocol just once per end.
void install(ProxyEnd * end) {
    TcfChannel * c = end->channel;
    c->on_connecting = proxy_connecting;
    c->on_connected = proxy_connected;
    c->on_disconnected = proxy_disconnected;
    c->proxy_entry = end;
    c->protocol = end->protocol;
}

void skip_message(InputStream * in) {
    for (;;) {
        int item = read_stream(in);
        // The end of the stream also stops the loop, since no end-of-message marker would follow
        // it.
        if (item == MARKER_EOM || item == MARKER_EOS) return;
    }
}

void copy_item(OutputStream * out, int item) {
    if (item > ESC) write_stream(out, item);
    else out->write(out, item);
}

// Runs when the target answers the redirect, or with an error when its channel closes first.
// Success puts the host back to the state proxy_open gave it, so that proxy_connected can announce
// the new target's services; failure leaves the proxy as it was. The client gets its reply either
// way.
void proxy_redirect_done(TcfChannel * target, void * arg, int error) {
    (void)target;
    std::unique_ptr<PendingRedirect> pending(static_cast<PendingRedirect *>(arg));
    TcfChannel * host = pending->host;
    // The host may have closed while the redirect was on its way. proxy_disconnected clears
    // proxy_entry before it frees the pair, so the pair is touched only while this is non-null.
    if (!channel_is_closed(host) && host->proxy_entry != nullptr) {
        ProxyEnd * end = end_of(host);
        ProxyPair * pair = pair_of(end);
        pair->redirects_pending--;
        if (error == 0) {
            // The old protocol still holds the service names and the redirect handler entered for
            // the previous target, so proxy_connected must fill an empty one.
            ProtocolContext * fresh = new_forwarding_protocol();
            host->state = CHANNEL_HELLO_RECEIVED;
            // The connection itself stays up. Close listeners are run so that they drop what they
            // keep for the host, among them protocol_channel_closed, which ends its pending
            // commands.
            notify_channel_closed(host);
            protocol_release(end->protocol);
            end->protocol = fresh;
            host->protocol = fresh;
            pair->redirects++;
            deadline_arm(&hello_deadlines, &pair->hello_deadline, hello_deadline_expired);
        }
        write_error_reply(&host->output, pending->token, error);
        if (LOG_ENABLED(LOG_TCFLOG)) {
            log_trace(LOG_TCFLOG, "%d: R %s %s", end->proxy_id, pending->token, errno_to_str(error));
        }
    }
    // Balances the reference taken in proxy_redirect_command, also when the host has closed
    // meanwhile.
    channel_unref(host, PROXY_LOCK_REASON);
}

struct PeerDeleter {
    void operator()(PeerServer * ps) const { peer_server_delete(ps); }
};
using PeerPtr = std::unique_ptr<PeerServer, PeerDeleter>;

void proxy_redirect_command(char * token, TcfChannel * host, void * arg) {
    auto * target = static_cast<TcfChannel *>(arg);
    InputStream * in = &host->input;
    PeerPtr peer;
    char id[PROXY_TOKEN_SIZE] = "";
    // The argument is either a peer object or a peer ID: one starting with { is read as properties
    // and leaves id empty, anything else is read as a JSON string and leaves peer null.
    if (peek_stream(in) == '{') {
        peer.reset(peer_server_new());
        locator_read_peer_object(in, peer.get());
    } else {
        json_read_string_buf(in, id, sizeof id);
    }
    // The message is read to its end before the limit is tested, so a refused redirect leaves the
    // input at the start of the next message.
    json_expect_char(in, 0);
    json_expect_char(in, MARKER_EOM);
    ProxyEnd * end = end_of(host);
    ProxyPair * pair = pair_of(end);
    /* Each redirect can lengthen a chain of proxies behind this one (a target that redirects by
     * connecting onward, this server reached again through another address): a client may make
     * only so many, those still on their way counted. */
    if (pair->redirects + pair->redirects_pending >= PROXY_MAX_REDIRECTS) {
        // The count starts at 1 in proxy_open, so a limit of 16 leaves 15 more. With 14 made and 2
        // on their way the sum is 16 and the next one is refused.
        log_trace(LOG_PROXY, "Proxy %d: redirect refused, the client made %d already", end->proxy_id, pair->redirects);
        write_error_reply(
            &host->output, token,
            set_errno_fmt(ERR_BUFFER_OVERFLOW, "At most %d redirects per connection", PROXY_MAX_REDIRECTS));
        return;
    }
    pair->redirects_pending++;
    if (LOG_ENABLED(LOG_TCFLOG)) {
        char * props = peer ? peer_props_to_json(peer.get()) : nullptr;
        log_trace(LOG_TCFLOG, "%d: C %s Locator redirect %s", end->proxy_id, token, props ? props : id);
        loc_free(props);
    }
    // Keeps the host channel's memory valid until proxy_redirect_done, even if the client
    // disconnects before the target answers.
    channel_ref(host, PROXY_LOCK_REASON);
    auto * pending = new PendingRedirect{host, {}};
    copy_string_bounded(pending->token, token, sizeof pending->token);
    if (peer) send_redirect_by_props(target, peer.get(), proxy_redirect_done, pending);
    else send_redirect_by_id(target, id, proxy_redirect_done, pending);
}

void proxy_connecting(TcfChannel * channel) {
    ProxyEnd * end = end_of(channel);
    // Listeners run before the target's Hello is sent, so what they add to its protocol can still
    // be announced. They are called a second time from proxy_connected.
    call_listeners(other_of(end)->channel, channel);
    send_hello(channel);
    log_trace(LOG_PROXY, "Proxy waiting Hello from target");
}

void proxy_connected(TcfChannel * channel) {
    ProxyEnd * end = end_of(channel);
    // Only the target's Hello completes the proxy; the host needs nothing more here.
    if (end->step > 0) return;
    ProxyEnd * host = other_of(end);
    deadline_disarm(&pair_of(end)->hello_deadline);
    log_trace(LOG_PROXY, "Proxy connected, target services:");
    // The names must be entered before send_hello below, which announces them to the client. The
    // redirect handler is local to the host side, so that command is not forwarded as it stands
    // but sent anew to the target.
    copy_services(channel, host->protocol);
    add_command_handler_arg(host->protocol, "Locator", "redirect", proxy_redirect_command, channel);
    call_listeners(host->channel, channel);
    send_hello(host->channel);
}

// Runs once for each side. The first call finds the other channel still connected and only closes
// it; the second finds both disconnected and takes the pair apart.
void proxy_disconnected(TcfChannel * channel) {
    ProxyEnd * end = end_of(channel);
    ProxyEnd * other = other_of(end);
    if (other->channel->state != CHANNEL_DISCONNECTED) {
        channel_close(other->channel);
        return;
    }
    ProxyPair * pair = pair_of(end);
    log_trace(LOG_PROXY, "Proxy disconnected");
    // The deadline lies inside the pair, so it must leave the queue before the pair is freed.
    deadline_disarm(&pair->hello_deadline);
    /* Nobody waits for anything from the target any more: its connection goes as soon as its
     * closing message has been sent, not when the target agent chooses to end it. */
    channel_bounds_end_reading(pair->ends[1].channel);
    broadcast_group_release(pair->group);
    for (ProxyEnd & e : pair->ends) {
        e.channel->proxy_entry = nullptr;
        e.channel->protocol = nullptr;
        protocol_release(e.protocol);
    }
    // The references go last, after both channels have lost their pointers into the pair, and the
    // pair is freed only after this loop has read its ends.
    for (ProxyEnd & e : pair->ends) channel_unref(e.channel, PROXY_LOCK_REASON);
    loc_free(pair);
    live_proxies--;
}

// Marks tokens so that replies can be told from those to commands this side sent itself. A command
// C 5 leaves as C R5, and its reply R R5 goes back as R 5. Other message types pass unchanged. The
// logged fields carry the token without the mark in both directions.
void write_header(OutputStream * out, char ** fields, int count, char ** logged) {
    const char * type = fields[0];
    logged[0] = fields[0];
    for (int i = 1; i < count; i++) logged[i] = fields[i];
    if (type[0] == 'C' && count > 1) {
        write_field(out, type);
        write_stream(out, 'R');
        for (int i = 1; i < count; i++) write_field(out, fields[i]);
        return;
    }
    if ((type[0] == 'R' || type[0] == 'P' || type[0] == 'N') && count > 1) {
        // Skipping one character relies on the caller having checked that the token starts with R.
        logged[1] = fields[1] + 1;
        write_field(out, type);
        write_field(out, fields[1] + 1);
        for (int i = 2; i < count; i++) write_field(out, fields[i]);
        return;
    }
    for (int i = 0; i < count; i++) write_field(out, fields[i]);
}

} // namespace

void proxy_forward_message_with(TcfChannel * channel, char ** fields, int count, ProxyItemCopy copy,
                                void * copy_arg, ProxyLogEnd log_end) {
    ProxyEnd * end = end_of(channel);
    TcfChannel * dest = other_of(end)->channel;
    InputStream * in = &channel->input;
    if (dest->state == CHANNEL_DISCONNECTED) {
        /* Nothing to forward to; the message is still read to its end. */
        skip_message(in);
        return;
    }
    char type = fields[0][0];
    // Tested before anything is written, so a bad reply leaves no half message in the other side's
    // output.
    if ((type == 'R' || type == 'P' || type == 'N') && count > 1 && fields[1][0] != 'R') {
        log_trace(0, "Reply with unexpected token: %s", fields[1]);
        throw_exception(ERR_PROTOCOL_FORMAT);
    }
    OutputStream * out = &dest->output;
    char * logged[8];
    write_header(out, fields, count < 8 ? count : 8, logged);
    int limit = 0;
    int decision = proxy_log_begin(log_filter, channel, dest, end->step > 0, count < 8 ? count : 8,
                                   logged, &limit);
    bool logging = (log_mode & LOG_TCFLOG) != 0;
    // Block copying passes bytes on unseen, so it is ruled out when the log or a copy observer
    // needs each item.
    bool shortcut = out->supports_zero_copy && !logging && copy == nullptr;
    int logged_items = 0;
    for (;;) {
        // With 300 bytes buffered they go out in one call; with 100 they are copied one by one. A
        // block never ends the loop: the closing marker always comes through read_stream.
        if (shortcut && in->end - in->cur >= static_cast<ptrdiff_t>(kBlockShortcut)) {
            out->write_block(out, reinterpret_cast<const char *>(in->cur), static_cast<size_t>(in->end - in->cur));
            in->cur = in->end;
        }
        int item = read_stream(in);
        copy_item(out, item);
        if (copy != nullptr) copy(item, copy_arg);
        if (logging && (decision == PROXY_LOG_FULL || (decision == PROXY_LOG_TRUNCATE && logged_items < limit))) {
            proxy_log_byte(item);
            logged_items++;
            // With a limit of 3, three items are logged, then the dots, while copying goes on to
            // the end. A limit of 0 logs no items and no dots.
            if (decision == PROXY_LOG_TRUNCATE && logged_items == limit) proxy_log_text("...");
        }
        if (item == MARKER_EOM || item == MARKER_EOS) break;
    }
    if (logging && (decision == PROXY_LOG_FULL || decision == PROXY_LOG_TRUNCATE)) log_end(end->proxy_id);
}

namespace {

void proxy_forward_message(TcfChannel * channel, char ** fields, int count) {
    proxy_forward_message_with(channel, fields, count, nullptr, nullptr, proxy_log_end);
}

} // namespace

void proxy_open(TcfChannel * host, TcfChannel * target) {
    auto * pair = static_cast<ProxyPair *>(loc_alloc_zero(sizeof(ProxyPair)));
    pair->group = broadcast_group_new();
    int id = next_proxy_id++;
    ProxyEnd * ends = pair->ends;
    ends[0] = {host, new_forwarding_protocol(), +1, id};
    ends[1] = {target, new_forwarding_protocol(), -1, id};
    pair->redirects = 1;
    channel_ref(host, PROXY_LOCK_REASON);
    channel_ref(target, PROXY_LOCK_REASON);
    live_proxies++;
    log_trace(LOG_PROXY, "Proxy created, host services:");
    // Must come before notify_channel_closed, because protocol_channel_closed drops the host's
    // remote service list.
    copy_services(host, ends[1].protocol);
    // Takes the host back to before its Hello was answered; proxy_connected sends it a new one
    // once the target's services are known.
    host->state = CHANNEL_HELLO_RECEIVED;
    notify_channel_closed(host);
    if (host->protocol != nullptr) protocol_release(host->protocol);
    install(&ends[0]);
    install(&ends[1]);
    channel_join_broadcast_group(host, pair->group);
    channel_join_broadcast_group(target, pair->group);
    deadline_arm(&hello_deadlines, &pair->hello_deadline, hello_deadline_expired);
    // Started last, so that its callbacks find both ends installed and the deadline armed.
    channel_start(target);
}

int proxy_add_connect_listener(ProxyConnectListener listener) {
    if (listener_count >= PROXY_MAX_CONNECT_LISTENERS) {
        errno = ERR_BUFFER_OVERFLOW;
        return -1;
    }
    // Duplicates are not filtered: a listener added twice is called twice at each step.
    listeners[listener_count++] = listener;
    return 0;
}

ProxyLogFilter proxy_set_log_filter(ProxyLogFilter filter) {
    ProxyLogFilter old = log_filter;
    log_filter = filter;
    return old;
}

static ProxyEnd * proxy_end_checked(TcfChannel * channel) {
    // The callback shows that proxy_entry was set by install. It stays in place after the proxy
    // ends, so the null test on the entry is needed as well.
    if (channel == nullptr || channel->on_connecting != proxy_connecting) return nullptr;
    ProxyEnd * end = end_of(channel);
    if (end == nullptr || end->channel != channel) return nullptr;
    return end;
}

TcfChannel * proxy_host_channel_of(TcfChannel * channel) {
    ProxyEnd * end = proxy_end_checked(channel);
    return end ? host_end(end)->channel : nullptr;
}

TcfChannel * proxy_target_channel_of(TcfChannel * channel) {
    ProxyEnd * end = proxy_end_checked(channel);
    return end ? target_end(end)->channel : nullptr;
}

int proxy_count(void) { return live_proxies; }
