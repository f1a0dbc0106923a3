/* Target message handler. Events copied for a script are collected while they are forwarded,
 * so the client gets every byte at once and the script sees the same bytes afterwards. */
#include "target_handler.h"

#include <cstring>
#include <vector>

#include "ctcf_channel.h"
#include "proxy.h"
#include "proxy_filter.h"
#include "streams.h"
#include "trace.h"

namespace {

/* The body of the event being copied, markers included (a vector grows geometrically). */
void record_item(int item, void * arg) {
    static_cast<std::vector<int> *>(arg)->push_back(item);
}

void target_log_end(int) {
    log_trace(LOG_TCFLOG, "PROXY: %s", proxy_log_line());
}

/* Hands a copied event to the script unless the target's stream ended inside it. */
void deliver(TcfChannel * target, char ** fields, int count, const std::vector<int> & items) {
    if (count < 3) return;
    std::vector<unsigned char> body;
    body.reserve(items.size());
    for (int item : items) {
        if (item == MARKER_EOM) {
            channel_deliver_event(target, fields[1], fields[2], body.data(), body.size());
            return;
        }
        if (item < 0) return;
        body.push_back(static_cast<unsigned char>(item));
    }
}

void hook_target_message_handler(TcfChannel *, TcfChannel * target) {
    if (target->state == CHANNEL_CONNECTED) set_default_message_handler(target->protocol, target_message_handler);
}

} // namespace

extern "C" {

void add_target_event_hook(void) {
    static bool added = false;
    if (added) return;
    added = true;
    proxy_add_connect_listener(hook_target_message_handler);
}

void target_message_handler(TcfChannel * channel, char ** fields, int count) {
    bool from_target = proxy_target_channel_of(channel) == channel;
    bool copy_mode = from_target && count > 0 && strcmp(fields[0], "E") == 0 && channel_objects_exist();
    if (!copy_mode) {
        proxy_forward_message_with(channel, fields, count, nullptr, nullptr, target_log_end);
        return;
    }
    std::vector<int> items;
    proxy_forward_message_with(channel, fields, count, record_item, &items, target_log_end);
    deliver(channel, fields, count, items);
}

} // extern "C"
