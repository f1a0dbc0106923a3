/* Message protocol: dispatch of one received message to its handler, the command and reply
 * tables, Hello, Locator redirect, flow control, service names and the agent ID. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "events.h"
#include "exceptions.h"
#include "json.h"
#include "memory.h"
#include "os.h"
#include "peer_servers.h"
#include "protocol.h"
#include "trace.h"

namespace {

// Each incoming message passes through dispatch_message, which reads the type field and hands the
// rest to one handler per kind. Commands are looked up in the protocol's table, replies by token
// in the channel's own table. Errors trapped in the handlers come back as codes and are thrown
// again by dispatch_message. Outgoing commands register their reply entry in channel_send_command,
// and the caller then writes the arguments and the end marker. Commands pass only once both Hellos
// have crossed, which the channel state tracks. The tables have no lock, so calls must not overlap
// on different threads.
constexpr size_t kTypeSize = 8;

struct CommandHandlerEntry {
    ServiceNameEntry * service;
    // The caller's pointer is kept, not a copy; find_command compares the map key instead.
    const char * command;
    CommandHandlerArg handler;
    void * arg;
    CommandHandler plain; /* set for handlers registered without an argument */
};

/* Hash and equality that let a std::string-keyed map be searched with a string_view. */
struct TextHash {
    using is_transparent = void;
    // Stored std::string keys and searched views both convert to string_view here, so equal text
    // hashes alike and a lookup needs no temporary string.
    size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

// Allocated by channel_send_command and freed by whoever finishes it: handle_reply,
// refused_command_event or protocol_channel_closed. A null done marks an entry whose owner has
// already been told, kept only to absorb a late reply.
struct ReplyHandlerEntry {
    uint32_t token;
    TcfChannel * channel;
    ReplyHandler done;
    void * arg;
    uint64_t sent; /* sending order, for the clean-up when the channel closes */
};

/* One owner's service names: a list in Hello order and an index by name. */
struct OwnerNames {
    ServiceNameEntry * head = nullptr;
    // The keys point into ServiceNameEntry::name, so a name must not be freed or changed while its
    // entry can still be looked up.
    std::unordered_map<std::string_view, ServiceNameEntry *> by_name; /* views of the entries' names */
};

/* Every table below is kept per protocol, per owner or per channel, so what one client registers,
 * announces or leaves pending never lengthens another client's lookups, and closing a channel or
 * releasing a protocol visits only what belongs to it. */
std::unordered_map<const void *, OwnerNames> & service_names() {
    static std::unordered_map<const void *, OwnerNames> names;
    return names;
}

using ChannelReplies = std::unordered_map<uint32_t, ReplyHandlerEntry *>;
std::unordered_map<TcfChannel *, ChannelReplies> & reply_tables() {
    static std::unordered_map<TcfChannel *, ChannelReplies> tables;
    return tables;
}

// Counts over all channels. Tokens can't give the order, since they wrap around and the reply
// tables are unordered.
uint64_t commands_sent = 0;
char * agent_id = nullptr;

/* Outputs set aside while the arguments of a refused command are dropped. */
std::unordered_map<TcfChannel *, OutputStream> & parked_outputs() {
    static std::unordered_map<TcfChannel *, OutputStream> parked;
    return parked;
}

void protocol_channel_closed_listener(TcfChannel * channel) { protocol_channel_closed(channel); }

// The agent_id test makes this run once, however many protocols are allocated, so the listeners
// are registered a single time. Close and disconnect share one listener, which tells the two apart
// by the channel state.
void agent_init() {
    if (agent_id != nullptr) return;
    agent_id = loc_strdup(create_uuid_string());
    add_channel_close_listener(protocol_channel_closed_listener);
    add_channel_disconnect_listener(protocol_channel_closed_listener);
}

/* The key of (service, command) in a protocol's table: both names, 0-separated. Received names
 * are at most PROTOCOL_FIELD_SIZE - 1 characters, so a buffer of kCommandKeySize holds any key a
 * message can look up. */
std::string_view command_key(char * buf, size_t size, const char * service, const char * command) {
    size_t n = 0;
    for (const char * p = service; *p && n + 1 < size; p++) buf[n++] = *p;
    if (n + 1 < size) buf[n++] = 0;
    for (const char * p = command; *p && n + 1 < size; p++) buf[n++] = *p;
    return std::string_view(buf, n);
}

} // namespace

// Stands outside the unnamed namespace because ProtocolContext, a type from the header, points to
// it.
struct ProtocolCommands {
    std::unordered_map<std::string, CommandHandlerEntry, TextHash, std::equal_to<>> by_name;
};

namespace {

// The longest received key is two names of PROTOCOL_FIELD_SIZE - 1 characters plus the separator,
// 2 * PROTOCOL_FIELD_SIZE - 1 bytes, so command_key never cuts one.
constexpr size_t kCommandKeySize = 2 * PROTOCOL_FIELD_SIZE + 2;

// The returned pointer belongs to the map; the caller must not free it. Null means that the pair,
// or any command at all, was never registered.
CommandHandlerEntry * find_command(ProtocolContext * protocol, const char * service,
                                   const char * command) {
    if (protocol->commands == nullptr) return nullptr;
    char buf[kCommandKeySize];
    auto & table = protocol->commands->by_name;
    auto it = table.find(command_key(buf, sizeof buf, service, command));
    return it == table.end() ? nullptr : &it->second;
}

// With remove set, the entry passes to the caller, who must free it. Without it the table keeps
// the entry, as a progress message needs, because the final reply is still to come.
ReplyHandlerEntry * find_reply(TcfChannel * channel, uint32_t token, bool remove) {
    auto & tables = reply_tables();
    auto own = tables.find(channel);
    if (own == tables.end()) return nullptr;
    auto it = own->second.find(token);
    if (it == own->second.end()) return nullptr;
    ReplyHandlerEntry * e = it->second;
    if (remove) {
        own->second.erase(it);
        // Dropping an empty table leaves no record under a channel that has nothing pending.
        if (own->second.empty()) tables.erase(own);
    }
    return e;
}

// The names go before the index that views them, so nothing may search by_name between the loop
// and the final erase.
void remove_service_names(const void * owner) {
    auto & names = service_names();
    auto own = names.find(owner);
    if (own == names.end()) return;
    for (ServiceNameEntry * e = own->second.head; e != nullptr;) {
        ServiceNameEntry * next = e->next;
        loc_free(e->name);
        loc_free(e);
        e = next;
    }
    names.erase(own);
}

// Leaves a null list, which channel_send_command takes as a channel not ready for commands.
void free_remote_services(TcfChannel * channel) {
    for (int i = 0; i < channel->remote_service_count; i++) loc_free(channel->remote_services[i]);
    loc_free(channel->remote_services);
    channel->remote_services = nullptr;
    channel->remote_service_count = 0;
}

/* Reads one field; a field ended by a marker is a protocol error. Returns the stored length. */
size_t read_message_field(TcfChannel * channel, char * buf, size_t size) {
    size_t n = 0;
    for (;;) {
        int c = read_stream(&channel->input);
        if (c == 0) break;
        if (c < 0) {
            log_trace(0, "Unexpected end of message");
            throw_exception(ERR_PROTOCOL_FORMAT);
        }
        if (n + 1 < size) buf[n++] = (char)c;
    }
    buf[n] = 0;
    return n;
}

// Throws away whatever is buffered in one step and calls the stream's read function only when the
// buffer is empty. The end marker of the current message must not have been read yet, or the
// following message would be swallowed instead.
void skip_to_message_end(TcfChannel * channel) {
    for (;;) {
        if (channel->input.cur < channel->input.end) {
            channel->input.cur = channel->input.end;
            continue;
        }
        int c = channel->input.read(&channel->input);
        if (c == MARKER_EOM || c == MARKER_EOS) return;
    }
}

void send_not_recognized(TcfChannel * channel, const char * token) {
    write_field(&channel->output, "N");
    write_field(&channel->output, token);
    write_stream(&channel->output, MARKER_EOM);
}

/* Whole-field decimal token: optional white space and sign, digits, no more than 32 bits. */
bool parse_token(const char * text, uint32_t * token) {
    const char * p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (uint64_t)(*p - '0');
        // Tested after each digit, so v is at most 4294967295 before the next multiplication and
        // cannot overflow 64 bits.
        if (v > UINT32_MAX) return false;
    }
    if (*p != 0) return false;
    *token = neg ? 0u - (uint32_t)v : (uint32_t)v;
    return true;
}

// Reached from whichever side of the Hello exchange finishes last, send_hello or
// read_hello_arguments. Listeners are told before the channel's own on_connected.
void channel_connected(TcfChannel * channel) {
    notify_channel_opened(channel);
    if (channel->on_connected != nullptr) {
        channel->on_connected(channel);
        return;
    }
    log_trace(LOG_PROTOCOL, "channel server connected, remote services:");
    for (int i = 0; i < channel->remote_service_count; i++)
        log_trace(LOG_PROTOCOL, "  %s", channel->remote_services[i]);
}

// Holds the names while the Hello is still being parsed, so an error halfway frees them and leaves
// the channel's current list as it was.
struct ServiceList {
    char ** names = nullptr;
    int count = 0;
    int capacity = 0;
    ~ServiceList() {
        for (int i = 0; i < count; i++) loc_free(names[i]);
        loc_free(names);
    }
};

void read_hello_arguments(TcfChannel * channel) {
    InputStream * in = &channel->input;
    // Cleared first, so that support announced by an earlier Hello doesn't outlive a new one that
    // lacks "ZeroCopy".
    channel->output.supports_zero_copy = 0;
    if (json_peek_char(in) != '[') throw_exception(ERR_PROTOCOL_FORMAT);
    read_stream(in);
    ServiceList list;
    if (json_peek_char(in) == ']') {
        read_stream(in);
    } else {
        for (;;) {
            // Bounds the memory a peer can make us allocate with one Hello; the check comes before
            // the next name is read.
            if (list.count >= PROTOCOL_MAX_HELLO_SERVICES) throw_exception(ERR_BUFFER_OVERFLOW);
            if (list.count == list.capacity) {
                // Capacity grows 4, 8, 16 and so on; a fifth name triggers the second allocation.
                list.capacity = list.capacity == 0 ? 4 : list.capacity * 2;
                list.names = (char **)loc_realloc(list.names, sizeof(char *) * (size_t)list.capacity);
            }
            char * name = json_read_string_alloc(in);
            // A null result is replaced by an empty string, so strcmp below and later readers of
            // the list never meet a null name.
            if (name == nullptr) name = loc_strdup("");
            list.names[list.count++] = name;
            if (strcmp(name, "ZeroCopy") == 0) channel->output.supports_zero_copy = 1;
            int c = json_peek_char(in);
            if (c == ',') {
                read_stream(in);
                continue;
            }
            if (c != ']') throw_exception(ERR_JSON_SYNTAX);
            read_stream(in);
            break;
        }
    }
    if (read_stream(in) != 0) throw_exception(ERR_JSON_SYNTAX);
    if (read_stream(in) != MARKER_EOM) throw_exception(ERR_JSON_SYNTAX);
    free_remote_services(channel);
    // Ownership moves to the channel, and the list is emptied so that its destructor frees
    // nothing. A Hello with "[]" leaves remote_services null, and commands to that peer are then
    // refused.
    if (list.count > 0) {
        channel->remote_services = list.names;
        channel->remote_service_count = list.count;
        list.names = nullptr;
        list.count = 0;
    }
    // The Hellos may cross in either order. If ours is still unsent, send_hello completes the
    // connection later; if it has gone out, this one completes it now.
    if (channel->state == CHANNEL_STARTING) {
        channel->state = CHANNEL_HELLO_RECEIVED;
    } else if (channel->state == CHANNEL_HELLO_SENT) {
        channel->state = CHANNEL_CONNECTED;
        channel_connected(channel);
    }
}

// Handlers get the token and read the arguments themselves from channel->input, which stands just
// after the command name.
int handle_command(TcfChannel * channel) {
    char token[PROTOCOL_FIELD_SIZE];
    char service[PROTOCOL_FIELD_SIZE];
    char name[PROTOCOL_FIELD_SIZE];
    read_message_field(channel, token, sizeof(token));
    read_message_field(channel, service, sizeof(service));
    read_message_field(channel, name, sizeof(name));
    log_trace(LOG_PROTOCOL, "Peer %s: Command: C %s %s %s ...",
              channel->peer_name ? channel->peer_name : "", token, service, name);
    if (channel->state != CHANNEL_CONNECTED) {
        log_trace(LOG_PROTOCOL, "Wrong channel state for commands");
        // The arguments must be consumed before answering, or they would be taken for the start of
        // the next message.
        skip_to_message_end(channel);
        send_not_recognized(channel, token);
        return 0;
    }
    TrapFrame trap;
    // Trapping here lets the log name the service and command; the code is returned and
    // dispatch_message throws it again.
    int ok = trap_call(trap, [&] {
        CommandHandlerEntry * e =
            channel->protocol ? find_command(channel->protocol, service, name) : nullptr;
        if (e != nullptr) {
            if (e->plain != nullptr) e->plain(token, channel);
            else e->handler(token, channel, e->arg);
            return;
        }
        // The default handler gets only the header fields; the arguments are still unread in the
        // input.
        if (channel->protocol != nullptr && channel->protocol->default_handler != nullptr) {
            char type[] = "C";
            char * fields[] = {type, token, service, name};
            channel->protocol->default_handler(channel, fields, 4);
            return;
        }
        log_trace(LOG_PROTOCOL, "Command is not recognized: %s %s ...", service, name);
        skip_to_message_end(channel);
        send_not_recognized(channel, token);
    });
    if (ok) return 0;
    log_trace(0, "Exception handling command %s.%s: %d %s", service, name, trap.error,
              errno_to_str(trap.error));
    return trap.error;
}

int handle_reply(TcfChannel * channel, char type) {
    char token[PROTOCOL_FIELD_SIZE];
    read_message_field(channel, token, sizeof(token));
    log_trace(LOG_PROTOCOL, "Peer %s: Reply: %c %s ...",
              channel->peer_name ? channel->peer_name : "", type, token);
    TrapFrame trap;
    int ok = trap_call(trap, [&] {
        uint32_t n = 0;
        ReplyHandlerEntry * e = nullptr;
        // A final reply leaves the table before done runs, so done may send new commands or
        // trigger a clean-up of the channel without its own entry being completed twice.
        if (parse_token(token, &n)) e = find_reply(channel, n, type != 'P');
        if (e == nullptr) {
            if (channel->protocol != nullptr && channel->protocol->default_handler != nullptr) {
                char type_text[2] = {type, 0};
                char * fields[] = {type_text, token};
                channel->protocol->default_handler(channel, fields, 2);
                return;
            }
            log_trace(0, "Reply with unexpected token: %s", token);
            throw_exception(ERR_PROTOCOL_FORMAT);
        }
        if (type == 'P') {
            skip_to_message_end(channel);
            return;
        }
        // Frees the entry on every way out of this block, including a throw from done.
        std::unique_ptr<ReplyHandlerEntry, void (*)(ReplyHandlerEntry *)> owned(
            e, [](ReplyHandlerEntry * p) { loc_free(p); });
        int error = 0;
        if (type == 'N') {
            skip_to_message_end(channel);
            error = ERR_COMMAND_UNKNOWN;
        }
        // The entry was already completed by protocol_channel_closed when the channel was
        // redirected; only the message is left to consume. For 'N' that has been done above.
        if (e->done == nullptr) {
            if (type != 'N') skip_to_message_end(channel);
            log_trace(LOG_PROTOCOL, "Ignoring reply with token: %s", token);
            return;
        }
        // With error 0 the done function must read the reply through its end marker. With any
        // other error there is nothing to read, as the message is already consumed or never came.
        e->done(channel, e->arg, error);
    });
    if (ok) return 0;
    log_trace(0, "Exception handling reply %s: %d %s", token, trap.error, errno_to_str(trap.error));
    return trap.error;
}

int handle_event(TcfChannel * channel) {
    char service[PROTOCOL_FIELD_SIZE];
    char name[PROTOCOL_FIELD_SIZE];
    read_message_field(channel, service, sizeof(service));
    read_message_field(channel, name, sizeof(name));
    log_trace(LOG_PROTOCOL, "Peer %s: Event: E %s %s ...",
              channel->peer_name ? channel->peer_name : "", service, name);
    TrapFrame trap;
    int ok = trap_call(trap, [&] {
        // A Hello counts only while one is awaited. In other states it is treated like any event,
        // so it can't replace the service list of a connected channel.
        bool hello_wanted =
            channel->state == CHANNEL_STARTING || channel->state == CHANNEL_HELLO_SENT;
        if (hello_wanted && strcmp(service, "Locator") == 0 && strcmp(name, "Hello") == 0) {
            read_hello_arguments(channel);
            return;
        }
        if (channel->protocol != nullptr && channel->protocol->default_handler != nullptr) {
            char type[] = "E";
            char * fields[] = {type, service, name};
            channel->protocol->default_handler(channel, fields, 3);
            return;
        }
        skip_to_message_end(channel);
    });
    if (ok) return 0;
    log_trace(0, "Exception handling event %s.%s: %d %s", service, name, trap.error,
              errno_to_str(trap.error));
    return trap.error;
}

/* "F": the peer's congestion level; saturated while parsed and clamped before use. */
int handle_flow_control(TcfChannel * channel) {
    InputStream * in = &channel->input;
    int c = read_stream(in);
    bool neg = false;
    if (c == '-') {
        neg = true;
        c = read_stream(in);
    }
    long long value = 0;
    while (c >= '0' && c <= '9') {
        // Further digits are read but ignored once the value reaches 1000000000, so it stays below
        // 10^10 however long the number is. "12345678901" stops at 1234567890.
        if (value < 1000000000LL) value = value * 10 + (c - '0');
        c = read_stream(in);
    }
    if (c == 0) {
        c = read_stream(in);
    } else {
        log_trace(LOG_PROTOCOL, "Received F with no zero termination.");
    }
    // A missing zero is tolerated if the end of message follows the digits directly. At the end of
    // the stream nothing is skipped, since no more input will come.
    if (c != MARKER_EOM) {
        if (c != MARKER_EOS) skip_to_message_end(channel);
        return ERR_PROTOCOL_FORMAT;
    }
    channel->congestion = protocol_clamp_congestion(neg ? -value : value);
    return 0;
}

// Runs from the event queue, after the sender has returned from channel_send_command and written
// its arguments. The channel reference taken there keeps the channel alive until done has
// returned, so it is given up last.
void refused_command_event(void * arg) {
    ReplyHandlerEntry * e = (ReplyHandlerEntry *)arg;
    TcfChannel * channel = e->channel;
    TrapFrame trap;
    if (!trap_call(trap, [&] { e->done(channel, e->arg, ERR_CHANNEL_CLOSED); }))
        log_trace(0, "Exception handling reply: %d %s", trap.error, errno_to_str(trap.error));
    loc_free(e);
    channel_unref(channel, "Refused command");
}

// Steps back from the embedded output member to its channel, so it is valid only for the output of
// a TcfChannel.
TcfChannel * parked_channel(OutputStream * out) {
    return (TcfChannel *)((char *)out - offsetof(TcfChannel, output));
}

// Only the end-of-message marker has an effect: it restores the real output, so the next message
// goes to the peer again. Blocks can't carry the marker, so the block functions below simply
// discard.
void parked_write(OutputStream * out, int item) {
    if (item != MARKER_EOM) return;
    TcfChannel * channel = parked_channel(out);
    auto & parked = parked_outputs();
    auto it = parked.find(channel);
    if (it == parked.end()) return;
    channel->output = it->second;
    parked.erase(it);
}

void parked_write_block(OutputStream *, const char *, size_t) {}
ssize_t parked_splice_block(OutputStream *, int, size_t, int64_t *) { return 0; }

/* Drops what the caller writes for a refused command, up to its end of message, so that
 * headerless arguments never reach a peer that is still open. */
void park_output(TcfChannel * channel) {
    auto & parked = parked_outputs();
    // The first saved copy must stay: a second call would save the discarding functions as the
    // real output and lose it.
    if (parked.count(channel) != 0) return;
    parked[channel] = channel->output;
    // No buffer space is offered, so writes have to go through the functions set below.
    channel->output.cur = nullptr;
    channel->output.end = nullptr;
    channel->output.write = parked_write;
    channel->output.write_block = parked_write_block;
    channel->output.splice_block = parked_splice_block;
}

struct RedirectRequest {
    ReplyHandler done;
    void * arg;
};

// Ends a redirect. On success the channel now leads to a different peer, so everything tied to the
// old one is dropped and a new Hello is awaited; on failure the channel goes back to its old peer.
// The request is freed on return.
void locator_redirect_done(TcfChannel * channel, void * arg, int error) {
    std::unique_ptr<RedirectRequest, void (*)(RedirectRequest *)> req(
        (RedirectRequest *)arg, [](RedirectRequest * p) { loc_free(p); });
    if (error == 0) {
        TrapFrame trap;
        if (!trap_call(trap, [&] {
                error = read_error_field(&channel->input);
                json_expect_char(&channel->input, MARKER_EOM);
            })) {
            /* An unreadable reply still completes the request, so its owner lets go of what it
             * holds for it; the malformed message then closes the channel as any other would. */
            if (channel->state == CHANNEL_REDIRECT_SENT) channel->state = CHANNEL_CONNECTED;
            req->done(channel, req->arg, trap.error);
            throw_exception(trap.error);
        }
        if (error == 0) {
            // Our Hello counts as sent, so the new peer's Hello is accepted by handle_event and
            // brings the channel to CHANNEL_CONNECTED. The state is not CHANNEL_DISCONNECTED, so
            // protocol_channel_closed keeps the pending entries to absorb late replies.
            channel->state = CHANNEL_HELLO_SENT;
            notify_channel_closed(channel);
        } else {
            channel->state = CHANNEL_CONNECTED;
        }
    } else if (channel->state == CHANNEL_REDIRECT_SENT) {
        // Only a redirect still in progress is undone; a channel that has meanwhile been
        // disconnected keeps that state.
        channel->state = CHANNEL_CONNECTED;
    }
    req->done(channel, req->arg, error);
}

// Writes only the command header; the caller must add the argument and the end marker straight
// away.
void start_redirect(TcfChannel * channel, ReplyHandler done, void * arg) {
    channel->state = CHANNEL_REDIRECT_SENT;
    RedirectRequest * req = (RedirectRequest *)loc_alloc_zero(sizeof(RedirectRequest));
    req->done = done;
    req->arg = arg;
    channel_send_command(channel, "Locator", "redirect", locator_redirect_done, req);
}

} // namespace

extern "C" {

// The caller holds the first reference and gives it up with protocol_release.
ProtocolContext * protocol_alloc(void) {
    agent_init();
    ProtocolContext * p = (ProtocolContext *)loc_alloc_zero(sizeof(ProtocolContext));
    p->refcount = 1;
    p->next_token = 1;
    return p;
}

void protocol_ref(ProtocolContext * protocol) { protocol->refcount++; }

void protocol_release(ProtocolContext * protocol) {
    if (--protocol->refcount > 0) return;
    delete protocol->commands;
    remove_service_names(protocol);
    loc_free(protocol);
}

// Registering a name twice for one owner returns the first entry, so a service with many commands
// appears once in Hello. New entries go to the head, so Hello lists the latest registered service
// first.
ServiceNameEntry * protocol_add_service_name(void * owner, const char * name) {
    OwnerNames & own = service_names()[owner];
    auto found = own.by_name.find(name);
    if (found != own.by_name.end()) return found->second;
    ServiceNameEntry * e = (ServiceNameEntry *)loc_alloc_zero(sizeof(ServiceNameEntry));
    e->owner = owner;
    e->name = loc_strdup(name);
    e->next = own.head;
    own.head = e;
    // The key must view the entry's own copy, since the caller's string may not last.
    own.by_name.emplace(e->name, e);
    return e;
}

static void add_entry(ProtocolContext * protocol, const char * service, const char * command,
                      CommandHandler plain, CommandHandlerArg handler, void * arg) {
    if (protocol->commands == nullptr) protocol->commands = new ProtocolCommands();
    CommandHandlerEntry e;
    e.service = protocol_add_service_name(protocol, service);
    e.command = command;
    e.plain = plain;
    e.handler = handler;
    e.arg = arg;
    // The zero is appended as a character, giving the same bytes that command_key builds for a
    // lookup.
    std::string key = std::string(service) + '\0' + command;
    /* A second registration of the same pair hides the first for good. */
    protocol->commands->by_name.insert_or_assign(std::move(key), e);
}

void add_command_handler(ProtocolContext * protocol, const char * service, const char * command,
                         CommandHandler handler) {
    add_entry(protocol, service, command, handler, nullptr, nullptr);
}

void add_command_handler_arg(ProtocolContext * protocol, const char * service,
                             const char * command, CommandHandlerArg handler, void * arg) {
    add_entry(protocol, service, command, nullptr, handler, arg);
}

void set_default_message_handler(ProtocolContext * protocol, MessageHandler handler) {
    protocol->default_handler = handler;
}

const char * get_agent_id(void) {
    agent_init();
    return agent_id;
}

int protocol_clamp_congestion(long long value) {
    if (value < CONGESTION_MIN) return CONGESTION_MIN;
    if (value > CONGESTION_MAX) return CONGESTION_MAX;
    return (int)value;
}

// Reads one whole message per call, provided that the handlers consume it to its end marker. A
// type field that isn't exactly one character is refused, so "CC" and an empty type both fail.
void dispatch_message(TcfChannel * channel) {
    char type[kTypeSize];
    size_t len = read_message_field(channel, type, sizeof(type));
    int error = 0;
    if (len != 1) {
        log_trace(0, "Invalid TCF message: %s ...", type);
        throw_exception(ERR_PROTOCOL_FORMAT);
    }
    switch (type[0]) {
    case 'C': error = handle_command(channel); break;
    case 'R': case 'P': case 'N': error = handle_reply(channel, type[0]); break;
    case 'E': error = handle_event(channel); break;
    case 'F': error = handle_flow_control(channel); break;
    default:
        if (channel->protocol != nullptr && channel->protocol->default_handler != nullptr) {
            char * fields[] = {type};
            channel->protocol->default_handler(channel, fields, 1);
            break;
        }
        log_trace(0, "Invalid TCF message: %s ...", type);
        error = ERR_PROTOCOL_FORMAT;
        break;
    }
    if (error != 0) throw_exception(error);
}

// Leaves the message open: the caller writes the results and MARKER_EOM.
void write_reply_header(OutputStream * out, const char * token) {
    write_field(out, "R");
    write_field(out, token);
}

void write_error_reply(OutputStream * out, const char * token, int error) {
    write_reply_header(out, token);
    write_error_field(out, error);
    write_stream(out, MARKER_EOM);
}

// Writes the header "C", token, service and command; the caller must go on with the arguments and
// MARKER_EOM in either case, even when the command is refused. Refusal is reported through done
// with ERR_CHANNEL_CLOSED, never by a return value.
void channel_send_command(TcfChannel * channel, const char * service, const char * command,
                          ReplyHandler done, void * arg) {
    ReplyHandlerEntry * e = (ReplyHandlerEntry *)loc_alloc_zero(sizeof(ReplyHandlerEntry));
    e->channel = channel;
    e->done = done;
    e->arg = arg;
    if (channel_is_closed(channel) || channel->remote_services == nullptr) {
        // An open channel that has no remote services yet must not send the arguments without
        // their header, so the output discards them up to the end marker.
        if (!channel_is_closed(channel)) park_output(channel);
        channel_ref(channel, "Refused command");
        // Posted rather than called, so done never runs inside this function while the caller is
        // still writing the command.
        post_event(refused_command_event, e);
        return;
    }
    ChannelReplies & pending = reply_tables()[channel];
    // The counter is shared by all channels of the protocol and wraps after 4294967295. The loop
    // below then skips tokens still pending on this channel; the same number on another channel
    // does no harm, as tables are per channel.
    uint32_t token = channel->protocol->next_token++;
    while (pending.count(token) != 0) token = channel->protocol->next_token++;
    // The largest token, 4294967295, takes 10 digits and a zero, 11 bytes.
    char text[16];
    snprintf(text, sizeof(text), "%u", token);
    write_field(&channel->output, "C");
    write_field(&channel->output, text);
    write_field(&channel->output, service);
    write_field(&channel->output, command);
    e->token = token;
    e->sent = commands_sent++;
    pending.emplace(token, e);
}

void send_hello(TcfChannel * channel) {
    OutputStream * out = &channel->output;
    write_field(out, "E");
    write_field(out, "Locator");
    write_field(out, "Hello");
    write_stream(out, '[');
    bool first = true;
    // Only names registered under the protocol are announced, not those owned by a single channel.
    // With none, the list is sent as "[]".
    auto own = service_names().find(channel->protocol);
    ServiceNameEntry * names = own == service_names().end() ? nullptr : own->second.head;
    for (ServiceNameEntry * e = names; e != nullptr; e = e->next) {
        if (!first) write_stream(out, ',');
        json_write_string(out, e->name);
        first = false;
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
    // The counterpart of the end of read_hello_arguments: sending first leaves the channel waiting
    // for the peer's Hello, while sending after it completes the connection.
    if (channel->state == CHANNEL_STARTING) {
        channel->state = CHANNEL_HELLO_SENT;
        return;
    }
    channel->state = CHANNEL_CONNECTED;
    channel_connected(channel);
}

void send_redirect_by_id(TcfChannel * channel, const char * peer_id, ReplyHandler done,
                         void * arg) {
    start_redirect(channel, done, arg);
    json_write_string(&channel->output, peer_id);
    write_stream(&channel->output, 0);
    write_stream(&channel->output, MARKER_EOM);
}

void send_redirect_by_props(TcfChannel * channel, PeerServer * peer, ReplyHandler done,
                            void * arg) {
    start_redirect(channel, done, arg);
    OutputStream * out = &channel->output;
    // The attributes become one JSON object in table order; names "ID" and "Host" with values "a"
    // and "b" give {"ID":"a","Host":"b"}.
    write_stream(out, '{');
    for (uint32_t i = 0; i < peer->count; i++) {
        if (i > 0) write_stream(out, ',');
        json_write_string(out, peer->attrs[i].name);
        write_stream(out, ':');
        json_write_string(out, peer->attrs[i].value);
    }
    write_stream(out, '}');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// Serves both a real disconnect and a redirect, where the channel lives on. In both cases every
// pending command is completed with ERR_CHANNEL_CLOSED, oldest first, but the entries are freed
// only on a disconnect.
void protocol_channel_closed(TcfChannel * channel) {
    remove_service_names(channel);
    bool disconnected = channel->state == CHANNEL_DISCONNECTED;
    auto & tables = reply_tables();
    auto own = tables.find(channel);
    if (own != tables.end()) {
        /* A closed channel gives up its table at once: done functions that send again find the
         * channel closed and are refused without coming back here. */
        ChannelReplies closing;
        if (disconnected) {
            closing.swap(own->second);
            tables.erase(own);
        }
        ChannelReplies & entries = disconnected ? closing : own->second;
        // A snapshot is needed for two reasons: the table has no sending order, and done functions
        // may add entries to a live channel's table while the loop runs.
        std::vector<ReplyHandlerEntry *> order;
        order.reserve(entries.size());
        for (auto & kv : entries) order.push_back(kv.second);
        std::sort(order.begin(), order.end(),
                  [](ReplyHandlerEntry * a, ReplyHandlerEntry * b) { return a->sent < b->sent; });
        for (ReplyHandlerEntry * e : order) {
            // Completed by an earlier redirect; its owner must not be called again.
            if (e->done == nullptr) continue;
            ReplyHandler done = e->done;
            void * arg = e->arg;
            /* Left in the table of a channel that stays up (a redirect), the entry consumes the
             * peer's late reply with "Ignoring reply" instead of reporting it unexpected. */
            e->done = nullptr;
            e->arg = nullptr;
            // Each done function has its own trap, so one that throws doesn't keep the rest from
            // being completed.
            TrapFrame trap;
            if (!trap_call(trap, [&] { done(channel, arg, ERR_CHANNEL_CLOSED); }))
                log_trace(0, "Exception handling reply %lu: %d %s", (unsigned long)e->token, trap.error,
                          errno_to_str(trap.error));
        }
        if (disconnected) {
            for (ReplyHandlerEntry * e : order) loc_free(e);
        }
    }
    // On a redirected channel this also makes channel_send_command refuse new commands until the
    // new peer's Hello brings its own list.
    free_remote_services(channel);
    auto & parked = parked_outputs();
    auto it = parked.find(channel);
    // The channel went down before the refused command's end marker was written. The real output
    // is put back, and no entry remains under a channel pointer that may soon be invalid.
    if (it != parked.end() && disconnected) {
        channel->output = it->second;
        parked.erase(it);
    }
}

} // extern "C"
