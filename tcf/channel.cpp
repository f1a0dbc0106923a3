/* Channel core: extension slots, reference and lifecycle operations common to every channel
 * kind, create/close listeners, the open-clients list, the global channel and server lists with
 * the channel layer's shutdown participation, and broadcast groups. */
#include <string.h>
#include <unistd.h>

#include <vector>

#include "channel.h"
#include "memory.h"
#include "os.h"
#include "trace.h"

namespace {

// Links channels, servers and open clients into circular lists whose nodes sit inside the objects,
// and recovers an object from its link by subtracting the member's offset. Channel kinds plug in
// through function pointers, so starting, closing and reference counting are passed on to them.
// The channel and server lists also drive the shutdown record: an addition marks it normal, and a
// removal that leaves both empty marks it stopped. A broadcast group is an output stream that
// copies what is written to its connected or redirecting members.
constexpr size_t kSpliceChunk = 1024;

// Running total of the reserved extension bytes. channel_alloc adds it to the size of a channel,
// so reservations must come before the first channel that uses them is allocated.
size_t extension_total = 0;
ChannelLink channels;
ChannelLink servers;
ChannelLink open_clients;
std::vector<ChannelListener> create_listeners;
std::vector<ChannelListener> close_listeners;
std::vector<ChannelListener> disconnect_listeners;

void shutdown_notify(ShutdownInfo *) { close_all_channels_and_servers(); }
ShutdownInfo channel_shutdown = {shutdown_notify, SHUTDOWN_STOPPED, nullptr, nullptr};

// A static head starts zeroed and is usable once it points to itself. The null tests let every
// entry point call this without losing existing members.
void lists_init() {
    if (channels.next == nullptr) channel_link_init(&channels);
    if (servers.next == nullptr) channel_link_init(&servers);
    if (open_clients.next == nullptr) channel_link_init(&open_clients);
}

// Both lists must be empty: when the last channel goes while a server is still listed, the record
// stays normal.
void mark_stopped_when_empty() {
    if (channel_link_empty(&channels) && channel_link_empty(&servers))
        shutdown_set_stopped(&channel_shutdown);
}

TcfChannel * from_open_link(OpenClientLink * link) {
    return (TcfChannel *)((char *)link - offsetof(TcfChannel, open_client));
}
void open_client_lock(OpenClientLink * link) { channel_ref(from_open_link(link), nullptr); }
void open_client_unlock(OpenClientLink * link) { channel_unref(from_open_link(link), nullptr); }

ChannelServer * server_of(ChannelLink * l) {
    return (ChannelServer *)((char *)l - offsetof(ChannelServer, server_link));
}

BroadcastGroup * group_of(OutputStream * out) {
    return (BroadcastGroup *)((char *)out - offsetof(BroadcastGroup, out));
}

// Members in other states, such as CHANNEL_STARTING, stay in the group but are passed over, so
// they miss what is sent meanwhile.
bool receives_broadcast(TcfChannel * c) {
    return c->state == CHANNEL_CONNECTED || c->state == CHANNEL_REDIRECT_SENT ||
           c->state == CHANNEL_REDIRECT_RECEIVED;
}

template <class Fn> void for_each_receiver(BroadcastGroup * g, Fn fn) {
    for (ChannelLink * l = g->members.next; l != &g->members;) {
        // Read before fn runs, so fn may take the current channel out of the group.
        ChannelLink * next = l->next;
        TcfChannel * c = CHANNEL_FROM_LINK(l, group_link);
        if (receives_broadcast(c)) fn(c);
        l = next;
    }
}

void group_flush(BroadcastGroup * g) {
    size_t n = (size_t)(g->out.cur - g->buf);
    // Reset before the bytes go out, with the length kept in n, so a flush entered from a
    // receiver's write does not send them again.
    g->out.cur = g->buf;
    if (n == 0) return;
    for_each_receiver(g, [&](TcfChannel * c) {
        c->output.write_block(&c->output, (const char *)g->buf, n);
    });
}

void group_write(OutputStream * out, int item) {
    BroadcastGroup * g = group_of(out);
    // Bytes already in the group's buffer precede this item, so they go out first to keep the
    // stream in order.
    group_flush(g);
    for_each_receiver(g, [&](TcfChannel * c) {
        // Items above ESC go straight into the channel's own buffer while it has room; ESC, lower
        // values and a full buffer are left to the channel's write method.
        if (item > ESC && c->output.cur < c->output.end) *c->output.cur++ = (unsigned char)item;
        else c->output.write(&c->output, item);
    });
}

void group_write_block(OutputStream * out, const char * bytes, size_t size) {
    BroadcastGroup * g = group_of(out);
    group_flush(g);
    for_each_receiver(g, [&](TcfChannel * c) { c->output.write_block(&c->output, bytes, size); });
}

ssize_t group_splice_block(OutputStream * out, int fd, size_t size, int64_t * offset) {
    BroadcastGroup * g = group_of(out);
    char buf[kSpliceChunk];
    // One call moves at most kSpliceChunk bytes: for a size of 5000 it asks for 1024, and the
    // result tells the caller how much was taken.
    size_t want = size < sizeof(buf) ? size : sizeof(buf);
    ssize_t rd = 0;
    // With an offset the read is positional and the caller's offset advances by the bytes read;
    // without one the descriptor's own position moves.
    if (offset != nullptr) {
        rd = os_pread(fd, buf, want, *offset);
        if (rd > 0) *offset += rd;
    } else {
        rd = read(fd, buf, want);
    }
    // End of file and errors return before the flush, so bytes buffered earlier stay in the group.
    if (rd <= 0) return rd;
    group_flush(g);
    for_each_receiver(g, [&](TcfChannel * c) {
        c->output.write_block(&c->output, buf, (size_t)rd);
    });
    return rd;
}

} // namespace

extern "C" {

void channel_link_init(ChannelLink * head) { head->next = head->prev = head; }

void channel_link_append(ChannelLink * head, ChannelLink * item) {
    if (head->next == nullptr) channel_link_init(head);
    item->prev = head->prev;
    item->next = head;
    head->prev->next = item;
    head->prev = item;
}

void channel_link_remove(ChannelLink * item) {
    // A null next marks an item that is in no list, so a second removal does nothing; clearing
    // both links below keeps that mark.
    if (item->next == nullptr) return;
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = item->prev = nullptr;
}

int channel_link_empty(const ChannelLink * head) {
    return head->next == nullptr || head->next == head;
}

size_t channel_reserve_extension(size_t size) {
    // Rounds the total up to a multiple of 8 so that each block starts at an aligned offset: after
    // a first block of 12 bytes, 12 becomes 16 and the second block gets offset 16.
    extension_total = (extension_total + 7) & ~(size_t)7;
    size_t offset = extension_total;
    extension_total += size;
    return offset;
}

void * channel_extension(TcfChannel * channel, size_t offset) {
    // Extensions lie directly behind the TcfChannel in the same allocation, so channel + 1 is the
    // address of offset 0.
    return (char *)(channel + 1) + offset;
}

TcfChannel * channel_alloc(void) {
    // Zeroing is relied on: null links mean the channel is in no list, and a null broadcast_group
    // means it is in no group.
    return (TcfChannel *)loc_alloc_zero(sizeof(TcfChannel) + extension_total);
}

void channel_free(TcfChannel * channel) { loc_free(channel); }

// Has to run before the channel is started, closed or referenced, since those calls go through
// these pointers.
void channel_set_methods(TcfChannel * c, const ChannelMethods * m) {
    c->input.read = m->read;
    c->input.peek = m->peek;
    c->output.write = m->write;
    c->output.write_block = m->write_block;
    c->output.splice_block = m->splice_block;
    c->start = m->start;
    c->post_pending_message = m->post_pending_message;
    c->pending_message_count = m->pending_message_count;
    c->lock = m->lock;
    c->unlock = m->unlock;
    c->is_closed = m->is_closed;
    c->close = m->close;
}

void channel_start(TcfChannel * channel) {
    log_trace(LOG_PROTOCOL, "Starting channel %#lx %s", (unsigned long)(uintptr_t)channel,
              channel->peer_name ? channel->peer_name : "");
    // Set before the call, so a state that the start method sets is not overwritten.
    channel->state = CHANNEL_STARTING;
    channel->start(channel);
}

void channel_close(TcfChannel * channel) {
    log_trace(LOG_PROTOCOL, "Closing channel %#lx %s", (unsigned long)(uintptr_t)channel,
              channel->peer_name ? channel->peer_name : "");
    channel->close(channel, 0);
}

void channel_ref(TcfChannel * channel, const char * reason) { channel->lock(channel, reason); }
void channel_unref(TcfChannel * channel, const char * reason) { channel->unlock(channel, reason); }

int channel_is_closed(TcfChannel * channel) {
    // A kind that supplies no test of its own counts as closed once its state is
    // CHANNEL_DISCONNECTED.
    if (channel->is_closed != nullptr) return channel->is_closed(channel);
    return channel->state == CHANNEL_DISCONNECTED;
}

void add_channel_create_listener(ChannelListener listener) {
    if (create_listeners.size() == create_listeners.capacity())
        create_listeners.reserve(create_listeners.size() + 8);
    create_listeners.push_back(listener);
}

void add_channel_close_listener(ChannelListener listener) {
    if (close_listeners.size() == close_listeners.capacity())
        close_listeners.reserve(close_listeners.size() + 8);
    close_listeners.push_back(listener);
}

void notify_channel_created(TcfChannel * channel) {
    // Installed before the listeners run; notify_channel_opened calls through these pointers, so
    // creation must be announced before opening.
    channel->open_client.lock = open_client_lock;
    channel->open_client.unlock = open_client_unlock;
    // The index and the fresh size() keep the loop valid when a listener registers another one,
    // which is then called as well.
    for (size_t i = 0; i < create_listeners.size(); i++) create_listeners[i](channel);
}

void notify_channel_opened(TcfChannel * channel) {
    lists_init();
    // The flag makes a repeated call do nothing, so an open channel has one list entry and one
    // reference for it.
    if (channel->is_open) return;
    channel->is_open = 1;
    channel_ref(channel, nullptr);
    channel_link_append(&open_clients, &channel->open_client.link);
    // This reference belongs to the open-clients list until notify_channel_closed drops it; the
    // surrounding ref and unref only span this function.
    channel->open_client.lock(&channel->open_client);
    channel_unref(channel, nullptr);
}

void notify_channel_closed(TcfChannel * channel) {
    if (!channel->is_open) return;
    channel->is_open = 0;
    // The list's reference is dropped before the close listeners run, so this temporary one keeps
    // the channel alive for them.
    channel_ref(channel, nullptr);
    channel_link_remove(&channel->open_client.link);
    channel->open_client.unlock(&channel->open_client);
    for (size_t i = 0; i < close_listeners.size(); i++) close_listeners[i](channel);
    channel_unref(channel, nullptr);
}

void add_channel_disconnect_listener(ChannelListener listener) {
    disconnect_listeners.push_back(listener);
}

void notify_channel_disconnected(TcfChannel * channel) {
    for (size_t i = 0; i < disconnect_listeners.size(); i++) disconnect_listeners[i](channel);
}

BroadcastGroup * broadcast_group_new(void) {
    BroadcastGroup * g = (BroadcastGroup *)loc_alloc_zero(sizeof(BroadcastGroup));
    g->out.cur = g->buf;
    g->out.end = g->buf + sizeof(g->buf);
    g->out.write = group_write;
    g->out.write_block = group_write_block;
    g->out.splice_block = group_splice_block;
    channel_link_init(&g->members);
    // The creator holds this reference. Joining a group adds none, so members do not keep it
    // alive.
    g->refcount = 1;
    return g;
}

void broadcast_group_release(BroadcastGroup * group) {
    if (--group->refcount > 0) return;
    // Remaining members are detached first, or their links and broadcast_group would point into
    // freed memory.
    while (!channel_link_empty(&group->members)) {
        TcfChannel * c = CHANNEL_FROM_LINK(group->members.next, group_link);
        channel_link_remove(&c->group_link);
        c->broadcast_group = nullptr;
    }
    loc_free(group);
}

void channel_join_broadcast_group(TcfChannel * channel, BroadcastGroup * group) {
    // A channel has a single group_link, so it must leave its old group before it is linked into
    // another.
    channel_leave_broadcast_group(channel);
    channel_link_append(&group->members, &channel->group_link);
    channel->broadcast_group = group;
}

void channel_leave_broadcast_group(TcfChannel * channel) {
    if (channel->broadcast_group == nullptr) return;
    channel_link_remove(&channel->group_link);
    channel->broadcast_group = nullptr;
}

void channel_list_add(TcfChannel * channel) {
    lists_init();
    channel_link_append(&channels, &channel->channel_link);
    shutdown_set_normal(&channel_shutdown);
}

void channel_list_remove(TcfChannel * channel) {
    lists_init();
    channel_link_remove(&channel->channel_link);
    mark_stopped_when_empty();
}

void server_list_add(ChannelServer * server) {
    lists_init();
    channel_link_append(&servers, &server->server_link);
    shutdown_set_normal(&channel_shutdown);
}

void server_list_remove(ChannelServer * server) {
    lists_init();
    channel_link_remove(&server->server_link);
    mark_stopped_when_empty();
}

TcfChannel * channel_list_first(void) {
    lists_init();
    return channel_link_empty(&channels) ? nullptr : CHANNEL_FROM_LINK(channels.next, channel_link);
}

// The channel must still be listed. A caller that may remove it has to fetch the next one first,
// because removal clears its links.
TcfChannel * channel_list_next(TcfChannel * channel) {
    ChannelLink * l = channel->channel_link.next;
    return l == &channels ? nullptr : CHANNEL_FROM_LINK(l, channel_link);
}

ChannelServer * server_list_first(void) {
    lists_init();
    return channel_link_empty(&servers) ? nullptr : server_of(servers.next);
}

ChannelServer * server_list_next(ChannelServer * server) {
    ChannelLink * l = server->server_link.next;
    return l == &servers ? nullptr : server_of(l);
}

int open_client_count(void) {
    lists_init();
    int n = 0;
    for (ChannelLink * l = open_clients.next; l != &open_clients; l = l->next) n++;
    return n;
}

TcfChannel * open_client_first(void) {
    lists_init();
    if (channel_link_empty(&open_clients)) return nullptr;
    // The cast needs link to be the first member of OpenClientLink.
    return from_open_link((OpenClientLink *)open_clients.next);
}

TcfChannel * open_client_next(TcfChannel * channel) {
    ChannelLink * l = channel->open_client.link.next;
    return l == &open_clients ? nullptr : from_open_link((OpenClientLink *)l);
}

void close_all_channels_and_servers(void) {
    lists_init();
    for (ChannelLink * l = channels.next; l != &channels;) {
        // Saved first because close may unlink the channel and so clear its next pointer.
        ChannelLink * next = l->next;
        TcfChannel * c = CHANNEL_FROM_LINK(l, channel_link);
        // A closed channel can still be in the list, and is not closed a second time.
        if (!channel_is_closed(c)) {
            log_trace(LOG_PROTOCOL, "Closing channel %#lx %s", (unsigned long)(uintptr_t)c,
                      c->peer_name ? c->peer_name : "");
            c->close(c, 0);
        }
        l = next;
    }
    for (ChannelLink * l = servers.next; l != &servers;) {
        ChannelLink * next = l->next;
        ChannelServer * s = server_of(l);
        s->close(s);
        l = next;
    }
}

ShutdownInfo * channel_shutdown_info(void) { return &channel_shutdown; }

} // extern "C"
