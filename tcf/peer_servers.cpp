/* Peer servers: attribute records, the list of published records with their lifetimes, change
 * listeners, and the 15-second expiry timer. */
#include <string.h>
#include <time.h>

#include "events.h"
#include "memory.h"
#include "peer_servers.h"
#include "trace.h"

namespace {

// Keeps published peer records in one linked list, newest first, and tells the listeners when a
// record is added, replaced, refreshed or removed. A caller builds a record, gives it an ID and
// attributes, then publishes it, which hands ownership to the list. Publishing also starts a
// delayed event that removes outdated records and reposts itself while the list has entries. The
// list, listener table and timer flag have no lock.
constexpr uint32_t kInitialAttrs = 8;
constexpr uint32_t kExpiryPeriodUs = 15000000;

struct ListenerEntry {
    PeerServerListener fn;
    void * arg;
};

PeerServer * peer_list = nullptr;
ListenerEntry * listeners = nullptr;
int listener_count = 0;
int listener_capacity = 0;
bool timer_scheduled = false;

int64_t now_seconds() { return (int64_t)time(nullptr); }

void notify(PeerServer * ps, int kind) {
    log_trace(LOG_DISCOVERY, "Peer server change, id=%s, type=%d", ps->id ? ps->id : "", kind);
    for (int i = 0; i < listener_count; i++) listeners[i].fn(ps, kind, listeners[i].arg);
}

void unlink_peer(PeerServer * ps) {
    for (PeerServer ** p = &peer_list; *p != nullptr; p = &(*p)->next) {
        if (*p != ps) continue;
        *p = ps->next;
        ps->next = nullptr;
        ps->listed = 0;
        return;
    }
}

void expire_pass(int64_t now) {
    PeerServer ** p = &peer_list;
    while (*p != nullptr) {
        PeerServer * ps = *p;
        // A record lasts while now is below expires: published at 1000 for 30 seconds, it survives
        // a pass at 1029 and goes at 1030.
        if (now < ps->expires) {
            p = &ps->next;
            continue;
        }
        *p = ps->next;
        ps->next = nullptr;
        // Runs after the unlinking, so a lookup in a listener no longer finds the ID, but before
        // the delete, so its attributes can still be read.
        notify(ps, PS_EVENT_REMOVED);
        ps->listed = 0;
        peer_server_delete(ps);
    }
}

void peer_server_expire(void *) {
    expire_pass(now_seconds());
    // timer_scheduled stays true across the repost, so a publish cannot start a second chain of
    // timer events; an empty list ends the chain until the next publish.
    if (peer_list != nullptr) {
        post_event_delayed(peer_server_expire, nullptr, kExpiryPeriodUs);
        return;
    }
    timer_scheduled = false;
}

} // namespace

extern "C" {

PeerServer * peer_server_new(void) {
    PeerServer * ps = (PeerServer *)loc_alloc_zero(sizeof(PeerServer));
    ps->capacity = kInitialAttrs;
    ps->attrs = (PeerServerAttr *)loc_alloc_zero(sizeof(PeerServerAttr) * kInitialAttrs);
    return ps;
}

// Frees the name when the ID or an existing attribute already covers it; a replaced value keeps
// its position. The ID is stored outside attrs, so it is not counted there.
void peer_server_set_attr(PeerServer * ps, char * name, char * value) {
    if (strcmp(name, "ID") == 0) {
        loc_free(name);
        loc_free(ps->id);
        ps->id = value;
        return;
    }
    for (uint32_t i = 0; i < ps->count; i++) {
        if (strcmp(ps->attrs[i].name, name) != 0) continue;
        loc_free(name);
        loc_free(ps->attrs[i].value);
        ps->attrs[i].value = value;
        return;
    }
    peer_server_append_attr(ps, name, value);
}

void peer_server_append_attr(PeerServer * ps, char * name, char * value) {
    if (ps->count == ps->capacity) {
        // Doubling relies on a nonzero capacity: the ninth attribute takes it from 8 to 16.
        ps->capacity *= 2;
        ps->attrs = (PeerServerAttr *)loc_realloc(ps->attrs, sizeof(PeerServerAttr) * ps->capacity);
    }
    ps->attrs[ps->count].name = name;
    ps->attrs[ps->count].value = value;
    ps->count++;
}

const char * peer_server_get_attr(PeerServer * ps, const char * name, const char * def) {
    for (uint32_t i = 0; i < ps->count; i++) {
        if (strcmp(ps->attrs[i].name, name) == 0) return ps->attrs[i].value;
    }
    return def;
}

void peer_server_delete(PeerServer * ps) {
    if (ps == nullptr) return;
    for (uint32_t i = 0; i < ps->count; i++) {
        loc_free(ps->attrs[i].name);
        loc_free(ps->attrs[i].value);
    }
    loc_free(ps->attrs);
    loc_free(ps->id);
    loc_free(ps);
}

PeerServer * peer_server_lookup(const char * id) {
    for (PeerServer * ps = peer_list; ps != nullptr; ps = ps->next) {
        if (ps->id != nullptr && strcmp(ps->id, id) == 0) return ps;
    }
    return nullptr;
}

int peer_server_for_each(PeerServerVisitor fn, void * arg) {
    for (PeerServer * ps = peer_list; ps != nullptr;) {
        // Read before the visit, because a visitor that republishes this ID with other attributes
        // gets the current record freed.
        PeerServer * next = ps->next;
        int r = fn(ps, arg);
        if (r != 0) return r;
        ps = next;
    }
    return 0;
}

void peer_server_add_change_listener(PeerServerListener listener, void * arg) {
    if (listener_count == listener_capacity) {
        listener_capacity = listener_capacity == 0 ? 4 : listener_capacity * 2;
        listeners = (ListenerEntry *)loc_realloc(listeners,
                                                 sizeof(ListenerEntry) * (size_t)listener_capacity);
    }
    listeners[listener_count++] = ListenerEntry{listener, arg};
}

int peer_server_same_attrs(const PeerServer * a, const PeerServer * b) {
    if (a->count != b->count) return 0;
    for (uint32_t i = 0; i < a->count; i++) {
        // Lookup by name makes order irrelevant: A=1, B=2 matches B=2, A=1. IDs are not compared.
        const char * v = peer_server_get_attr((PeerServer *)b, a->attrs[i].name, nullptr);
        if (v == nullptr || strcmp(v, a->attrs[i].value) != 0) return 0;
    }
    return 1;
}

// Consumes ps, which needs an ID and must not be listed yet. Callers go on with the returned
// record, since a refresh frees ps.
PeerServer * peer_server_publish(PeerServer * ps, uint32_t seconds) {
    int64_t now = now_seconds();
    PeerServer * listed = peer_server_lookup(ps->id);
    int kind = PS_EVENT_ADDED;
    if (listed != nullptr) {
        // A record without the local flag cannot replace a local one: even with different
        // attributes it only resets the lifetime.
        bool keep_local = (listed->flags & PS_FLAG_LOCAL) && !(ps->flags & PS_FLAG_LOCAL);
        if (keep_local || peer_server_same_attrs(listed, ps)) {
            listed->expires = now + seconds;
            if (!(listed->flags & PS_FLAG_LOCAL)) listed->flags = ps->flags;
            peer_server_delete(ps);
            notify(listed, PS_EVENT_HEART_BEAT);
            return listed;
        }
        unlink_peer(listed);
        peer_server_delete(listed);
        kind = PS_EVENT_CHANGED;
    }
    ps->listed = 1;
    ps->created = now;
    ps->expires = now + seconds;
    ps->next = peer_list;
    peer_list = ps;
    notify(ps, kind);
    if (!timer_scheduled) {
        timer_scheduled = true;
        post_event_delayed(peer_server_expire, nullptr, kExpiryPeriodUs);
    }
    return ps;
}

void peer_server_expire_at(int64_t now) { expire_pass(now); }

} // extern "C"
