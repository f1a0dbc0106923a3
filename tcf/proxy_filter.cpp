/* Traffic-log filters: parsing of filter specs, the first-match decision for each forwarded
 * message, the pending-command table that lets a command's filter judge its reply, and the
 * builder of the one-line record of a forwarded message. */
#include <string.h>

#include <deque>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "memory.h"
#include "proxy_filter.h"
#include "trace.h"

namespace {

// Each forwarded message starts at proxy_log_begin, which calls the filter function it is given.
// proxy_filter_decide, which fits that slot, first lets a remembered command decide about its
// reply and otherwise takes the first filter in the list that matches the leading fields. A
// matched command is remembered under the channel it came from; its reply travels the other way,
// so it is looked up under the channel it goes to. The text gathers in one static buffer, so
// proxy_log_begin must come before the text and byte calls, and proxy_log_end last.
constexpr int kMaxLimitDigits = 9;

ChannelLink filters;
// Stays true across proxy_filter_clear, because the listener itself remains registered; a second
// registration would be redundant.
bool close_listener_added = false;

// The transparent hash, with std::equal_to<>, lets take_pending search by string_view without
// building a std::string.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

/* A command whose reply its filter judges: limit 0 leaves the reply out, N > 0 logs its first N
 * body items. */
struct PendingCommand {
    std::string token;
    int limit;
};

/* One channel's pending commands: oldest first, and by token (a token a client reuses before its
 * reply came has several, the oldest first). */
struct ChannelPending {
    using Order = std::list<PendingCommand>;
    Order order;
    // The queues hold iterators into order, which a std::list keeps valid while other entries come
    // and go.
    std::unordered_map<std::string, std::deque<Order::iterator>, TextHash, std::equal_to<>> by_token;
};

std::unordered_map<TcfChannel *, ChannelPending> & pending() {
    static std::unordered_map<TcfChannel *, ChannelPending> table;
    return table;
}
// Must equal the sum of the order sizes of all channels, so each insertion, removal, purge and
// clear adjusts it too.
size_t pending_total = 0;

char line[PROXY_LOG_LINE_SIZE];
size_t line_length = 0;

// The static list head starts zeroed, so a null next means it was not linked to itself yet. The
// public functions that use the list call this first.
void lists_init() {
    if (filters.next == nullptr) channel_link_init(&filters);
}

ProxyFilter * filter_of(ChannelLink * l) {
    return (ProxyFilter *)((char *)l - offsetof(ProxyFilter, link));
}

void free_filter(ProxyFilter * f) {
    for (int i = 0; i < f->count; i++) loc_free(f->fields[i]);
    loc_free(f->fields);
    loc_free(f);
}

/* Removes the oldest entry of a token, given its queue in the channel's index. */
void remove_oldest(ChannelPending & own, decltype(ChannelPending::by_token)::iterator queue) {
    // The list entry goes first, because the queue's front is the iterator that leads to it.
    own.order.erase(queue->second.front());
    queue->second.pop_front();
    // No empty queue stays in the index, so a queue that is found has a front entry.
    if (queue->second.empty()) own.by_token.erase(queue);
    pending_total--;
}

void add_pending(TcfChannel * channel, const char * token, int limit) {
    ChannelPending & own = pending()[channel];
    // Both structures are appended in arrival order, so the front of this token's queue is the
    // very entry at the front of order.
    if (own.order.size() >= PROXY_FILTER_PENDING_MAX) remove_oldest(own, own.by_token.find(own.order.front().token));
    own.order.push_back(PendingCommand{token, limit});
    own.by_token[token].push_back(std::prev(own.order.end()));
    pending_total++;
}

/* The oldest entry of (channel, token): true with its limit, removed when remove is set. */
bool take_pending(TcfChannel * channel, const char * token, bool remove, int * limit) {
    auto own = pending().find(channel);
    if (own == pending().end()) return false;
    auto queue = own->second.by_token.find(std::string_view(token));
    if (queue == own->second.by_token.end()) return false;
    *limit = queue->second.front()->limit;
    // A "P" reply only looks at the entry, since the final reply must still find it.
    if (!remove) return true;
    remove_oldest(own->second, queue);
    if (own->second.order.empty()) pending().erase(own);
    return true;
}

/* Pending entries of a closing channel can never see their reply. */
void purge_channel(TcfChannel * channel) {
    auto own = pending().find(channel);
    if (own == pending().end()) return;
    pending_total -= own->second.order.size();
    pending().erase(own);
}

void add_field(ProxyFilter * f, int & capacity, char * value) {
    // Doubles from the initial single slot: 1, 2, 4, 8.
    if (f->count == capacity) {
        capacity *= 2;
        f->fields = (char **)loc_realloc(f->fields, sizeof(char *) * (size_t)capacity);
    }
    f->fields[f->count++] = value;
}

/* Kind letters and optional limit; returns the position after them or NULL when invalid. */
const char * parse_kind(const char * p, int & kind, int & limit) {
    kind = 0;
    limit = 0;
    while (*p != 0 && *p != ',') {
        char c = *p++;
        if (c == 'i') kind += 1;
        else if (c == 'o') kind += 2;
        else if (c == 't') kind += 4;
        else return nullptr;
        // A limit is read only when 't' is the whole kind so far; "ot" adds up to 6, which
        // proxy_filter_parse rejects.
        if (c != 't' || kind != PROXY_FILTER_TRUNCATE) continue;
        if (*p == 'r') {
            kind = PROXY_FILTER_TRUNCATE_REPLY;
            p++;
        }
        int digits = 0;
        while (*p != 0 && *p != ',') {
            // Nine digits give at most 999999999, which fits a 32-bit int. For "tr20" the kind
            // becomes 8 and the limit 20.
            if (*p < '0' || *p > '9' || digits == kMaxLimitDigits) return nullptr;
            limit = limit * 10 + (*p++ - '0');
            digits++;
        }
        if (digits == 0) return nullptr;
    }
    return p;
}

void line_put(char c) {
    // Text beyond 1022 characters is dropped silently, which leaves room for the terminator that
    // proxy_log_line writes.
    if (line_length + 2 < PROXY_LOG_LINE_SIZE) line[line_length++] = c;
}

} // namespace

extern "C" {

int proxy_filter_parse(const char * spec) {
    lists_init();
    if (spec == nullptr || *spec == 0) return 1;
    int kind = 0;
    int limit = 0;
    const char * p = parse_kind(spec, kind, limit);
    if (p == nullptr) return 1;
    if (kind != PROXY_FILTER_IN && kind != PROXY_FILTER_OMIT && kind != PROXY_FILTER_TRUNCATE &&
        kind != PROXY_FILTER_TRUNCATE_REPLY)
        return 1;
    ProxyFilter * f = (ProxyFilter *)loc_alloc_zero(sizeof(ProxyFilter));
    f->kind = kind;
    f->limit = limit;
    int capacity = 1;
    f->fields = (char **)loc_alloc(sizeof(char *));
    while (*p == ',') {
        const char * start = ++p;
        while (*p != 0 && *p != ',') p++;
        add_field(f, capacity, loc_strndup(start, (size_t)(p - start)));
        // The second field of a command is its token, which a filter cannot know, so a wildcard
        // takes its place: "o,C,Svc,cmd" becomes "C", NULL, "Svc", "cmd".
        if (f->count == 1 && strcmp(f->fields[0], "C") == 0) add_field(f, capacity, nullptr);
    }
    channel_link_append(&filters, &f->link);
    return 0;
}

ProxyFilter * proxy_filter_find(int count, char ** fields) {
    lists_init();
    for (ChannelLink * l = filters.next; l != &filters; l = l->next) {
        ProxyFilter * f = filter_of(l);
        // A filter with more fields than the message cannot match, and the comparison below would
        // read past the message's fields. Extra message fields are ignored, so a filter without
        // fields matches any message.
        if (f->count > count) continue;
        bool match = true;
        for (int i = 0; i < f->count && match; i++) {
            if (f->fields[i] != nullptr && strcmp(f->fields[i], fields[i]) != 0) match = false;
        }
        if (match) return f;
    }
    return nullptr;
}

int proxy_filter_decide(TcfChannel * from, TcfChannel * to, int count, char ** fields,
                        int * limit) {
    lists_init();
    *limit = 0;
    bool has_token = count >= 2;
    char type = fields[0][0];
    bool reply = has_token && (type == 'P' || type == 'R' || type == 'N') && fields[0][1] == 0;
    if (reply) {
        /* "R" and "N" end the command; "P" leaves it waiting. "N" is still judged by the filters. */
        int entry_limit = 0;
        bool found = take_pending(to, fields[1], type != 'P', &entry_limit);
        // An "N" reply has removed its entry above, yet falls through to the filter list.
        if (found && type != 'N') {
            if (entry_limit <= 0) return PROXY_LOG_OMIT;
            *limit = entry_limit;
            return PROXY_LOG_TRUNCATE;
        }
    }
    ProxyFilter * f = proxy_filter_find(count, fields);
    if (f == nullptr || f->kind == PROXY_FILTER_IN) return PROXY_LOG_FULL;
    int decision = PROXY_LOG_OMIT;
    if (has_token && strcmp(fields[0], "C") == 0) {
        // Registered before the first entry is added, so no entry can outlive its channel
        // unnoticed.
        if (!close_listener_added) {
            add_channel_disconnect_listener(purge_channel);
            close_listener_added = true;
        }
        int reply_limit = 0;
        // With "tr20" the command is logged in full and its reply is cut to 20 items. The other
        // kinds that get here store 0, which leaves the reply out. For a message that is no
        // command, this kind keeps the decision at omit.
        if (f->kind == PROXY_FILTER_TRUNCATE_REPLY) {
            reply_limit = f->limit;
            decision = PROXY_LOG_FULL;
        }
        add_pending(from, fields[1], reply_limit);
    }
    if (f->kind == PROXY_FILTER_TRUNCATE) {
        *limit = f->limit;
        decision = PROXY_LOG_TRUNCATE;
    }
    return decision;
}

void proxy_filter_clear(void) {
    lists_init();
    while (!channel_link_empty(&filters)) {
        ProxyFilter * f = filter_of(filters.next);
        channel_link_remove(&f->link);
        free_filter(f);
    }
    pending().clear();
    pending_total = 0;
}

int proxy_filter_pending_count(void) {
    return static_cast<int>(pending_total);
}

int proxy_log_begin(ProxyLogFilter filter, TcfChannel * from, TcfChannel * to, int to_target,
                    int count, char ** fields, int * limit) {
    *limit = 0;
    line_length = 0;
    line[0] = 0;
    // With this log mode off the filter is not called, so no command is remembered and the line
    // stays empty.
    if ((log_mode & LOG_TCFLOG) == 0) return PROXY_LOG_FULL;
    int decision = PROXY_LOG_FULL;
    if (filter != nullptr) {
        decision = filter(from, to, count, fields, limit);
        if (decision == PROXY_LOG_OMIT) return decision;
    }
    proxy_log_text(to_target ? "---> " : "<--- ");
    for (int i = 0; i < count; i++) {
        proxy_log_text(fields[i]);
        line_put(' ');
    }
    return decision;
}

void proxy_log_byte(int item) {
    static const char hex[] = "0123456789abcdef";
    if (item >= 32 && item <= 126) {
        line_put((char)item);
    } else if (item == 0) {
        line_put(' ');
    } else if (item == -1) {
        proxy_log_text("<eom>");
    } else if (item == -2) {
        proxy_log_text("<eos>");
    } else if (item < 0) {
        proxy_log_text("<?>");
    } else {
        // Other bytes become two hex digits: 200 is 0xc8 and is written as \xc8.
        line_put('\\');
        line_put('x');
        line_put(hex[(item >> 4) & 15]);
        line_put(hex[item & 15]);
    }
}

void proxy_log_text(const char * text) {
    for (const char * p = text; *p; p++) line_put(*p);
}

const char * proxy_log_line(void) {
    // The terminator is not counted in line_length, so the line can still grow after this call.
    line[line_length] = 0;
    return line;
}

void proxy_log_end(int proxy_id) {
    log_trace(LOG_TCFLOG, "%d: %s", proxy_id, proxy_log_line());
}

} // extern "C"
