/* Data cache clients: runs, misses, queueing on entries and wake-ups. */
#include "data_cache.h"

#include <string.h>

#include <vector>

#include "errors.h"
#include "exceptions.h"
#include "memory.h"
#include "trace.h"

namespace {

// Runs functions that may find their data absent, parks them on the entry they missed and runs
// them again from the top on wake-up. Starting or waking a client fills the shared current record
// and runs it in a trap; a miss notes the entry and throws, and the run then decides between
// queueing and giving up. This state has no lock, and a client that starts another overwrites it.
constexpr int kGrowth = 8;
constexpr const char * kCacheLock = "Cache client lock";

CacheClient current;
bool client_running;
CacheEntry * missed_entry;
int miss_count;
CacheEntry waiting_list; /* circular; next == NULL until first use */
std::vector<CacheListener> listeners;

void notify(int event) {
    for (size_t i = 0; i < listeners.size(); i++) listeners[i](event, static_cast<int>(i));
}

void list_init() {
    if (waiting_list.next == nullptr) waiting_list.next = waiting_list.prev = &waiting_list;
}

// Grows the array when full (capacity 0 to 8, then 16 for the ninth client). Only the first waiter
// links the entry, so it is in the list once however many clients wait.
void queue_current(CacheEntry * entry) {
    if (entry->count == entry->capacity) {
        entry->capacity += kGrowth;
        entry->waiting = static_cast<CacheClient *>(
            loc_realloc(entry->waiting, sizeof(CacheClient) * static_cast<size_t>(entry->capacity)));
    }
    // The caller's args may not outlive the first run, so they are copied once; a restarted client
    // already owns its block and passes it on.
    if (!current.args_owned) {
        void * copy = loc_alloc(current.args_size);
        if (current.args_size > 0) memcpy(copy, current.args, current.args_size);
        current.args = copy;
        current.args_owned = 1;
    }
    if (entry->count == 0) {
        list_init();
        entry->next = &waiting_list;
        entry->prev = waiting_list.prev;
        waiting_list.prev->next = entry;
        waiting_list.prev = entry;
    }
    if (current.channel != nullptr) channel_ref(current.channel, kCacheLock);
    entry->waiting[entry->count++] = current;
    notify(DATA_CACHE_QUEUED);
}

void unlink_entry(CacheEntry * entry) {
    // A null next marks an entry that is not linked, so disposing of one that never had waiters is
    // harmless.
    if (entry->next == nullptr) return;
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    entry->next = entry->prev = nullptr;
}

} // namespace

extern "C" {

void data_cache_miss(CacheEntry * entry) {
    // Outside a client run the throw still happens, but nothing is recorded to queue on.
    if (client_running) {
        missed_entry = entry;
        miss_count++;
    }
    throw_exception(ERR_DATA_CACHE_STATE);
}

void data_cache_run_client(int restart) {
    // Saved before the call, because a nested start replaces current; a changed sequence
    // afterwards means this client can no longer be queued.
    int sequence = current.sequence;
    void * owned = current.args_owned ? current.args : nullptr;
    missed_entry = nullptr;
    miss_count = 0;
    notify(restart ? DATA_CACHE_RESTART : DATA_CACHE_FIRST_RUN);
    TrapFrame trap;
    client_running = true;
    CacheClient run = current;
    int ok = trap_call(trap, [&] { run.client(run.args); });
    client_running = false;
    if (!ok) {
        if (current.sequence != sequence) {
            log_trace(0, "Unhandled exception in data cache client: %s", errno_to_str(trap.error));
        } else if (error_base_code(trap.error) == ERR_DATA_CACHE_STATE && miss_count > 0 && missed_entry != nullptr) {
            queue_current(missed_entry);
            owned = nullptr; /* the queued copy owns the block now */
        } else {
            log_trace(0, "Unhandled exception in data cache client: %s", errno_to_str(trap.error));
            notify(DATA_CACHE_FAILED);
        }
    }
    // Clears only this run's own record.
    if (current.sequence == sequence) memset(&current, 0, sizeof current);
    missed_entry = nullptr;
    miss_count = 0;
    // Still set only when a restarted client finished or failed without being queued again.
    loc_free(owned);
}

void data_cache_start_client(CacheClientFn fn, TcfChannel * channel, void * args, size_t args_size) {
    static int sequence;
    current.sequence = ++sequence;
    current.client = fn;
    current.channel = channel;
    current.args = args;
    current.args_size = args_size;
    current.args_owned = 0;
    data_cache_run_client(0);
}

void data_cache_wake(CacheEntry * entry) {
    if (entry->count == 0) return;
    unlink_entry(entry);
    int count = entry->count;
    // The records are copied and the count zeroed before any client runs, since a client may miss
    // on this entry again. If one of three does, it ends up as the sole waiter for the next wake,
    // not in this loop.
    std::vector<CacheClient> clients(entry->waiting, entry->waiting + count);
    entry->count = 0;
    for (const CacheClient & client : clients) {
        current = client;
        data_cache_run_client(1);
        // Dropped after the run, so a client queued again has already taken its own reference.
        if (client.channel != nullptr) channel_unref(client.channel, kCacheLock);
    }
}

void data_cache_add_listener(CacheListener listener) {
    listeners.push_back(listener);
}

// Waiting clients are discarded without another run.
void data_cache_dispose_entry(CacheEntry * entry) {
    unlink_entry(entry);
    for (int i = 0; i < entry->count; i++) {
        if (entry->waiting[i].args_owned) loc_free(entry->waiting[i].args);
        if (entry->waiting[i].channel != nullptr) channel_unref(entry->waiting[i].channel, kCacheLock);
    }
    loc_free(entry->waiting);
    entry->waiting = nullptr;
    entry->count = entry->capacity = 0;
}

} // extern "C"
