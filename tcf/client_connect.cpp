/* Client connects: one record per attempt, found by its client when that closes; a deadline queue
 * for their time limit. An attempt whose transport cannot stop at once (its done still comes) is
 * reported to its owner all the same and keeps only its record until the transport's done, which
 * then closes the channel it brings. */
#include "client_connect.h"

#include <unordered_map>

#include "deadline_queue.h"
#include "errors.h"
#include "memory.h"
#include "os.h"
#include "peer_url.h"
#include "trace.h"

namespace {

constexpr const char * kLockReason = "Client connect";

struct ClientConnect {
    Deadline deadline; /* first: the record is found from it */
    TcfChannel * client;
    ClientConnectDone done; /* NULL once reported */
    void * arg;
    ConnectAttempt attempt;
    bool starting;       /* inside connect_to_peer */
    bool transport_done; /* the transport has reported, or will not */
    int result;          /* what the transport reported while starting */
    TcfChannel * result_channel;
};

DeadlineQueue deadlines = DEADLINE_QUEUE_INIT(CLIENT_CONNECT_DEADLINE_MS);
std::unordered_multimap<TcfChannel *, ClientConnect *> by_client;
bool listener_added = false;
int in_progress = 0;

void forget(ClientConnect * cc) {
    auto range = by_client.equal_range(cc->client);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second != cc) continue;
        by_client.erase(it);
        return;
    }
}

void free_if_finished(ClientConnect * cc) {
    if (cc->done == nullptr && cc->transport_done) delete cc;
}

/* Tells the owner once; the client's reference goes after its done has returned. */
void report(ClientConnect * cc, int error, TcfChannel * target) {
    deadline_disarm(&cc->deadline);
    forget(cc);
    in_progress--;
    ClientConnectDone done = cc->done;
    cc->done = nullptr;
    TcfChannel * client = cc->client;
    done(client, cc->arg, error, target);
    channel_unref(client, kLockReason);
}

/* Gives the transport's part up, reporting error to the owner. */
void give_up(ClientConnect * cc, int error) {
    if (connect_attempt_abandon(cc->attempt)) cc->transport_done = true;
    cc->attempt = ConnectAttempt{};
    report(cc, error, nullptr);
    free_if_finished(cc);
}

void transport_done(void * arg, int error, TcfChannel * target) {
    auto * cc = static_cast<ClientConnect *>(arg);
    cc->transport_done = true;
    cc->attempt = ConnectAttempt{};
    if (cc->starting) {
        cc->result = error;
        cc->result_channel = target;
        return;
    }
    if (cc->done != nullptr) {
        report(cc, error, target);
    } else if (target != nullptr) {
        /* Its owner has gone meanwhile: nobody wants the connection. */
        channel_close(target);
    }
    free_if_finished(cc);
}

void deadline_expired(Deadline * d) {
    auto * cc = reinterpret_cast<ClientConnect *>(d);
    log_trace(LOG_PROTOCOL, "Connection for %s not made within %u ms",
              cc->client->peer_name ? cc->client->peer_name : "", CLIENT_CONNECT_DEADLINE_MS);
    give_up(cc, set_errno_fmt(ERR_WIN32_BASE + OS_WSAETIMEDOUT, "No connection to the peer within %u s",
                              CLIENT_CONNECT_DEADLINE_MS / 1000));
}

void client_disconnected(TcfChannel * client) {
    for (;;) {
        auto it = by_client.find(client);
        if (it == by_client.end()) return;
        give_up(it->second, ERR_CHANNEL_CLOSED);
    }
}

} // namespace

extern "C" {

void client_connect(TcfChannel * client, PeerServer * peer, ClientConnectDone done, void * arg) {
    if (!listener_added) {
        add_channel_disconnect_listener(client_disconnected);
        listener_added = true;
    }
    auto * cc = new ClientConnect{};
    cc->client = client;
    cc->done = done;
    cc->arg = arg;
    cc->starting = true;
    channel_ref(client, kLockReason);
    by_client.emplace(client, cc);
    in_progress++;
    deadline_arm(&deadlines, &cc->deadline, deadline_expired);
    ConnectAttempt attempt = connect_to_peer(peer, transport_done, cc);
    cc->starting = false;
    if (!cc->transport_done) {
        cc->attempt = attempt;
        return;
    }
    report(cc, cc->result, cc->result_channel);
    free_if_finished(cc);
}

int client_connect_count(void) {
    return in_progress;
}

} // extern "C"
