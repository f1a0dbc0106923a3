/* Client records and their property tables. */
#include "client_info.h"

#include <errno.h>
#include <string.h>

#include <mutex>
#include <unordered_map>

#include "errors.h"
#include "memory.h"

namespace {

struct PropertyEntry {
    PropertyEntry * next; /* bucket chain, oldest first */
    char * key;
    void * value;
};

} // namespace

struct ClientInfo {
    TcfChannel * host;
    TcfChannel * target;
    PropertyEntry * props[CLIENT_PROPERTY_BUCKETS];
    ClientIoNotifyFn io_notify;
    void * io_arg;
    PythonInterp * interp;
    ClientDisposeFn dispose[CLIENT_MAX_DISPOSE];
    int dispose_count;
};

namespace {

/* Python code finds its client from interpreter threads while the dispatch thread edits the
 * indexes. A client is found by its host channel or its interpreter without looking at the others. */
std::mutex list_mutex;
/* Never destroyed: interpreter threads may still look a client up while the process exits. */
std::unordered_map<TcfChannel *, ClientInfo *> & by_host = *new std::unordered_map<TcfChannel *, ClientInfo *>();
std::unordered_map<PythonInterp *, ClientInfo *> & by_interp = *new std::unordered_map<PythonInterp *, ClientInfo *>();
bool close_listener_added;

unsigned property_bucket(const char * key) {
    uint32_t sum = 0;
    for (const char * p = key; *p != '\0'; p++) sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return sum % CLIENT_PROPERTY_BUCKETS;
}

/* Under list_mutex. */
void forget_interp(ClientInfo * client) {
    if (client->interp == nullptr) return;
    auto it = by_interp.find(client->interp);
    if (it != by_interp.end() && it->second == client) by_interp.erase(it);
}

PropertyEntry * find_entry(ClientInfo * client, const char * key) {
    for (PropertyEntry * e = client->props[property_bucket(key)]; e != nullptr; e = e->next) {
        if (strcmp(e->key, key) == 0) return e;
    }
    return nullptr;
}

void free_client(ClientInfo * client) {
    for (auto & head : client->props) {
        while (head != nullptr) {
            PropertyEntry * e = head;
            head = e->next;
            loc_free(e->key);
            delete e;
        }
    }
    delete client;
}

} // namespace

extern "C" {

ClientInfo * client_info_new(TcfChannel * host, TcfChannel * target) {
    if (!close_listener_added) {
        add_channel_close_listener(client_info_channel_closed);
        /* A host redirected to an agent that never sends its Hello is no longer open when it
         * goes, so the close listeners skip it; the disconnect listeners run for it all the same. */
        add_channel_disconnect_listener(client_info_channel_closed);
        close_listener_added = true;
    }
    auto * client = new ClientInfo();
    client->host = host;
    client->target = target;
    channel_ref(host, "ClientInfo");
    channel_ref(target, "ClientInfo");
    std::lock_guard<std::mutex> guard(list_mutex);
    by_host[host] = client;
    return client;
}

ClientInfo * client_info_find(TcfChannel * host) {
    if (host == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(list_mutex);
    auto it = by_host.find(host);
    return it == by_host.end() ? nullptr : it->second;
}

ClientInfo * client_info_find_by_interp(PythonInterp * interp) {
    if (interp == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(list_mutex);
    auto it = by_interp.find(interp);
    return it == by_interp.end() ? nullptr : it->second;
}

PythonInterp * client_info_get_interp(ClientInfo * client) {
    return client->interp;
}

void client_info_set_interp(ClientInfo * client, PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(list_mutex);
    forget_interp(client);
    client->interp = interp;
    if (interp != nullptr) by_interp[interp] = client;
}

TcfChannel * client_info_get_channel(ClientInfo * client, int which) {
    if (which == 0) return client->host;
    if (which == 1) return client->target;
    return nullptr;
}

void * client_info_get_prop(ClientInfo * client, const char * key) {
    PropertyEntry * e = find_entry(client, key);
    return e != nullptr ? e->value : nullptr;
}

void client_info_set_prop(ClientInfo * client, const char * key, void * value) {
    PropertyEntry * e = find_entry(client, key);
    if (e != nullptr) {
        e->value = value;
        return;
    }
    e = new PropertyEntry();
    e->key = loc_strdup(key);
    e->value = value;
    PropertyEntry ** slot = &client->props[property_bucket(key)];
    while (*slot != nullptr) slot = &(*slot)->next;
    *slot = e;
}

int client_info_add_dispose_listener(ClientInfo * client, ClientDisposeFn fn) {
    for (int i = 0; i < client->dispose_count; i++) {
        if (client->dispose[i] == fn) return 0;
    }
    if (client->dispose_count == CLIENT_MAX_DISPOSE) {
        errno = set_errno_msg(ERR_UNSPECIFIED, "Too many client dispose listeners");
        return -1;
    }
    client->dispose[client->dispose_count++] = fn;
    return 0;
}

void client_info_set_io_notifier(ClientInfo * client, ClientIoNotifyFn fn, void * arg) {
    client->io_notify = fn;
    client->io_arg = arg;
}

void client_info_notify_io(ClientInfo * client, const char * stream) {
    if (client->io_notify != nullptr) client->io_notify(client, stream, client->io_arg);
}

void client_info_channel_closed(TcfChannel * channel) {
    /* A host channel still open here is being redirected by its proxy to another agent: the
     * client, its interpreter and its streams stay, and serve the new agent's connection. */
    if (channel->state != CHANNEL_DISCONNECTED) return;
    ClientInfo * client = client_info_find(channel);
    if (client == nullptr) return;
    /* The interpreter takes no new work from here; once the dispose functions have run and no
     * script of it runs any more, it ends with its thread. */
    PythonInterp * interp = client->interp;
    if (interp != nullptr) interp_closing(interp);
    for (int i = 0; i < client->dispose_count; i++) client->dispose[i](client);
    {
        std::lock_guard<std::mutex> guard(list_mutex);
        forget_interp(client);
        auto it = by_host.find(client->host);
        if (it != by_host.end() && it->second == client) by_host.erase(it);
    }
    channel_unref(client->host, "ClientInfo");
    channel_unref(client->target, "ClientInfo");
    free_client(client);
    if (interp != nullptr) interp_end_when_idle(interp);
}

} // extern "C"
