/* The Locator service and the proxy under arbitrary input. Clients on in-memory channels talk to
 * a server protocol that carries the Locator; a redirect connects, through a stand-in for the
 * outgoing connection (replaced at link time), to a new in-memory channel played by a fake target
 * agent. The input is a script of steps that feed either side, let the agent answer what it was
 * sent, publish peers, add traffic-log filters and switch the traffic log, so Locator commands,
 * forwarding both ways with token rewriting, the target-side redirect and the filter decisions
 * all run on live traffic.
 *
 * Script: the input is cut at 0xFF bytes; each piece's first byte names a step, the rest is its
 * payload:
 *   c  wire bytes from the current client      t  wire bytes from the current target agent
 *   h  the agent's Hello (payload: service list, a default when empty)
 *   a  the agent answers every command it received (payload: flag digit, then the reply body)
 *   k  pending connection attempts end         n  a new client (payload: its Hello service list)
 *   e  the client's end of stream              x  the target's end of stream
 *   p  publish the peer of a URL payload       r  every listed peer expires
 *   f  add a traffic-log filter                l  traffic log on/off
 *   w  targets connected from now on forward through a replaced default handler */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel_mem.h"
#include "errors.h"
#include "events.h"
#include "locator.h"
#include "memory.h"
#include "peer_servers.h"
#include "peer_url.h"
#include "protocol.h"
#include "proxy.h"
#include "proxy_filter.h"
#include "trace.h"
#include "wire_util.h"

using wire_test::drain;
using wire_test::msg;

extern "C" ConnectAttempt __real_connect_to_peer(PeerServer* peer, ChannelConnectCallback done, void* arg);
extern "C" ConnectAttempt __wrap_connect_to_peer(PeerServer* peer, ChannelConnectCallback done, void* arg);

namespace {

constexpr size_t kMaxSteps = 256;
constexpr size_t kMaxClients = 4;
constexpr size_t kMaxTargets = 8;
constexpr int kMaxFilters = 16;
constexpr int kConnectionRefused = ERR_WIN32_BASE + 10061;

const char * const kBuiltInFilters[] = {"o,E,Locator,peerHeartBeat", "o,E,Locator,peerAdded",
                                        "o,E,Locator,peerRemoved",   "o,E,Locator,peerChanged",
                                        "o,C,Locator,getPeers",      "tr10,C,FileSystem,read",
                                        "t10,C,FileSystem,write"};
/* Listed at the start of every input: reachable, refused, hidden, and of an unknown transport. */
const char * const kPeers[] = {"MEM:agent:1;ID=P1", "TCP:127.0.0.1:1;ID=P2", "MEM:hidden:3;ID=P3;Hidden=1",
                               "ODD:x:4;ID=P4"};
const char * const kClientServices = "[\"Memory\",\"ZeroCopy\",\"Locator\"]";
const char * const kAgentServices = "[\"Memory\",\"FileSystem\",\"Locator\"]";
const char * const kRedirectedAgentServices = "[\"Registers\",\"ZeroCopy\"]";

struct PendingConnect {
    ChannelConnectCallback done;
    void * arg;
    int error;
};

/* Everything one input creates; emptied again before the next input. */
struct Run {
    std::vector<MemChannel *> clients;
    std::vector<MemChannel *> targets;
    std::vector<MemChannel *> ended; /* peers that sent their end of stream */
    std::vector<PendingConnect> connects;
    bool replace_target_handler = false;
    int filters = 0;
    unsigned long copied_items = 0;
};

Run run;
ProtocolContext * server_protocol = nullptr;
BroadcastGroup * server_group = nullptr;
bool log_kept = false;

MemChannel * current(const std::vector<MemChannel *> & list) { return list.empty() ? nullptr : list.back(); }

/* Whether the peer of mc can still send: nothing arrives on a closed channel or after the end of
 * its stream, as on a socket. */
bool open_peer(MemChannel * mc) {
    if (mc == nullptr || std::find(run.ended.begin(), run.ended.end(), mc) != run.ended.end()) return false;
    TcfChannel * c = mem_channel_of(mc);
    return c != nullptr && c->state != CHANNEL_DISCONNECTED;
}

void feed(MemChannel * mc, const std::string & bytes) {
    if (open_peer(mc)) mem_channel_feed(mc, bytes.data(), bytes.size());
}

void feed_eof(MemChannel * mc) {
    if (!open_peer(mc)) return;
    run.ended.push_back(mc);
    mem_channel_feed_eof(mc);
}

/* A line longer than the buffer allows would have written past it. */
void checked_log_end(int proxy_id) {
    if (strlen(proxy_log_line()) > PROXY_LOG_LINE_SIZE - 2) {
        fprintf(stderr, "traffic-log line of %zu characters\n", strlen(proxy_log_line()));
        abort();
    }
    proxy_log_end(proxy_id);
}

void count_item(int, void * arg) { ++*static_cast<unsigned long *>(arg); }

/* The kind of handler the scripting services put on a target protocol: the proxy's own forward
 * with an observer of the copied items. */
void observed_forward(TcfChannel * channel, char ** fields, int count) {
    proxy_forward_message_with(channel, fields, count, count_item, &run.copied_items, checked_log_end);
}

void on_proxy_connect(TcfChannel * host, TcfChannel * target) {
    if (proxy_host_channel_of(target) != host || proxy_target_channel_of(host) != target ||
        proxy_host_channel_of(host) != host || proxy_target_channel_of(target) != target) {
        fprintf(stderr, "proxy ends do not name each other\n");
        abort();
    }
    if (run.replace_target_handler && target->state == CHANNEL_CONNECTED)
        set_default_message_handler(target->protocol, observed_forward);
}

void finish_connects(void *) {
    std::vector<PendingConnect> connects;
    connects.swap(run.connects);
    for (const PendingConnect & p : connects) {
        if (p.error != 0 || run.targets.size() >= kMaxTargets) {
            p.done(p.arg, p.error != 0 ? p.error : kConnectionRefused, nullptr);
            continue;
        }
        MemChannel * mc = mem_channel_new(0);
        run.targets.push_back(mc);
        p.done(p.arg, 0, mem_channel_of(mc));
    }
}

/* One decoded wire message: its bytes with the framing undone, fields split at 0. */
std::vector<std::string> split_fields(const std::string & body, size_t max_fields) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (fields.size() < max_fields) {
        size_t end = body.find('\0', at);
        if (end == std::string::npos) break;
        fields.push_back(body.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

/* The messages the proxy wrote to the agent, up to an end of stream. */
std::vector<std::string> sent_to_agent(MemChannel * mc) {
    size_t n = 0;
    char * data = mem_channel_take_output(mc, &n);
    std::vector<std::string> messages;
    std::string cur;
    for (size_t i = 0; i < n; i++) {
        char c = data[i];
        if (c != 3) {
            cur.push_back(c);
            continue;
        }
        if (++i >= n || data[i] == 2) break;
        if (data[i] == 0) {
            cur.push_back(3);
        } else {
            messages.push_back(cur);
            cur.clear();
        }
    }
    loc_free(data);
    return messages;
}

/* Flag digit: bit 0 fails redirects with an error, bit 1 sends a progress reply first, bit 2
 * answers "N" (not recognized). A redirect that succeeds is followed by the new agent's Hello. */
void agent_answer(const std::string & payload) {
    MemChannel * mc = current(run.targets);
    if (!open_peer(mc)) return;
    int flags = payload.empty() ? 0 : payload[0] & 7;
    std::string body = payload.size() > 1 ? payload.substr(1) : std::string("null\0", 5);
    std::string answer;
    for (const std::string & m : sent_to_agent(mc)) {
        std::vector<std::string> f = split_fields(m, 4);
        if (f.size() < 4 || f[0] != "C") continue;
        const std::string token = wire_test::escape(f[1]);
        bool redirect = f[2] == "Locator" && f[3] == "redirect";
        /* Commands the proxy passes on carry its R; only its own redirect has a token of its own. */
        if (!redirect && f[1].compare(0, 1, "R") != 0) {
            fprintf(stderr, "forwarded command without the proxy's token prefix: %s\n", f[1].c_str());
            abort();
        }
        if (flags & 2) answer += msg({"P", token, "", "null"});
        if (flags & 4) {
            answer += msg({"N", token});
        } else if (!redirect) {
            answer += std::string("R\0", 2) + token + std::string("\0\0", 2) + body + wire_test::eom();
        } else if (flags & 1) {
            answer += msg({"R", token, "{\"Code\":7,\"Format\":\"Unknown peer\"}"});
        } else {
            answer += msg({"R", token, ""});
            answer += msg({"E", "Locator", "Hello", kRedirectedAgentServices});
        }
    }
    feed(mc, answer);
}

void publish_peer(const std::string & url) {
    PeerServer * ps = parse_server_url(url.c_str());
    if (ps == nullptr) return;
    if (ps->id == nullptr) peer_server_set_attr(ps, loc_strdup("ID"), loc_strdup("P0"));
    const char * hidden = peer_server_get_attr(ps, "Hidden", nullptr);
    ps->flags = hidden != nullptr && atoi(hidden) != 0 ? 0 : PS_FLAG_DISCOVERABLE;
    peer_server_publish(ps, 120);
}

void new_client(const std::string & services) {
    if (run.clients.size() >= kMaxClients) return;
    MemChannel * mc = mem_channel_new(1);
    run.clients.push_back(mc);
    TcfChannel * ch = mem_channel_of(mc);
    protocol_ref(server_protocol);
    ch->protocol = server_protocol;
    channel_start(ch);
    channel_join_broadcast_group(ch, server_group);
    feed(mc, msg({"E", "Locator", "Hello", services.empty() ? kClientServices : services}));
}

void step(char op, const std::string & payload) {
    switch (op) {
    case 'c': feed(current(run.clients), payload); break;
    case 't': feed(current(run.targets), payload); break;
    case 'h': feed(current(run.targets), msg({"E", "Locator", "Hello", payload.empty() ? kAgentServices : payload})); break;
    case 'a': agent_answer(payload); break;
    case 'k': post_event(finish_connects, nullptr); break;
    case 'n': new_client(payload); break;
    case 'e': feed_eof(current(run.clients)); break;
    case 'x': feed_eof(current(run.targets)); break;
    case 'p': publish_peer(payload); break;
    case 'r': peer_server_expire_at(INT64_MAX); break;
    case 'f':
        if (run.filters++ < kMaxFilters) proxy_filter_parse(payload.c_str());
        break;
    case 'l': log_mode ^= LOG_TCFLOG; break;
    case 'w': run.replace_target_handler = !run.replace_target_handler; break;
    default: return;
    }
    drain(4);
}

void init_once() {
    init_event_queue();
    /* The log lines are built and written in any case; TCF_FUZZ_LOG keeps them, with the protocol
     * lines, to show what a seed does. */
    const char * kept = getenv("TCF_FUZZ_LOG");
    log_open(kept != nullptr ? kept : "/dev/null");
    log_kept = kept != nullptr;
    server_protocol = protocol_alloc();
    server_group = broadcast_group_new();
    init_locator_service(server_protocol, server_group);
    proxy_add_connect_listener(on_proxy_connect);
    proxy_set_log_filter(proxy_filter_decide);
}

void begin_input() {
    log_mode = LOG_TCFLOG | LOG_PROXY | (log_kept ? LOG_PROTOCOL : 0);
    for (const char * spec : kBuiltInFilters) proxy_filter_parse(spec);
    for (const char * url : kPeers) publish_peer(url);
    new_client("");
    drain(4);
}

/* Closes everything the input opened; every channel must be gone by then. */
void end_input() {
    for (MemChannel * mc : run.clients) feed_eof(mc);
    drain(4);
    post_event(finish_connects, nullptr);
    drain(4);
    for (MemChannel * mc : run.targets) feed_eof(mc);
    drain(4);
    if (proxy_count() != 0) {
        fprintf(stderr, "%d proxies left after both sides closed\n", proxy_count());
        abort();
    }
    for (std::vector<MemChannel *> * list : {&run.clients, &run.targets}) {
        for (MemChannel * mc : *list) {
            if (!mem_channel_deleted(mc)) {
                fprintf(stderr, "closed channel still referenced (%d)\n", mem_channel_refcount(mc));
                abort();
            }
            mem_channel_dispose(mc);
        }
    }
    peer_server_expire_at(INT64_MAX);
    proxy_filter_clear();
    drain(2);
    run = Run();
}

} // namespace

/* Outgoing connections: "MEM" peers reach a new fake agent, TCP and PIPE peers are refused, both
 * when the harness lets pending attempts end; any other transport takes the real path, which
 * refuses it at once. No socket is ever opened. */
extern "C" ConnectAttempt __wrap_connect_to_peer(PeerServer* peer, ChannelConnectCallback done, void* arg) {
    const char * transport = peer_server_get_attr(peer, "TransportName", "TCP");
    if (strcmp(transport, "MEM") == 0) {
        run.connects.push_back({done, arg, 0});
        return ConnectAttempt{}; /* cannot be abandoned: its done comes when the harness says */
    }
    if (strcmp(transport, "TCP") == 0 || strcmp(transport, "PIPE") == 0) {
        run.connects.push_back({done, arg, kConnectionRefused});
        return ConnectAttempt{};
    }
    return __real_connect_to_peer(peer, done, arg);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static bool initialised = false;
    if (!initialised) {
        init_once();
        initialised = true;
    }
    begin_input();
    size_t steps = 0;
    size_t at = 0;
    while (at < size && steps++ < kMaxSteps) {
        const uint8_t * end = static_cast<const uint8_t *>(memchr(data + at, 0xFF, size - at));
        size_t len = end != nullptr ? static_cast<size_t>(end - (data + at)) : size - at;
        if (len > 0) step(static_cast<char>(data[at]), std::string(reinterpret_cast<const char *>(data + at + 1), len - 1));
        at += len + 1;
    }
    end_input();
    return 0;
}
