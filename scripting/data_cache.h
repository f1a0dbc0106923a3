/* Data cache client: code that needs data which is not there yet runs as a cache client; when
 * it finds the data missing it reports a miss on the data's CacheEntry, which throws; the client
 * is then queued on the entry and run again from the start when the entry is woken. Dispatch
 * thread only. */
#ifndef SCRIPTING_DATA_CACHE_H
#define SCRIPTING_DATA_CACHE_H

#include <stddef.h>

#include "channel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*CacheClientFn)(void * args);

typedef struct CacheClient {
    int sequence;
    CacheClientFn client;
    TcfChannel * channel;
    void * args;
    size_t args_size;
    int args_owned; /* args is this record's own heap copy */
} CacheClient;

/* Embedded in the records whose data clients wait for. Zero-initialised is empty. */
typedef struct CacheEntry {
    struct CacheEntry * next; /* list of entries with waiting clients */
    struct CacheEntry * prev;
    CacheClient * waiting;
    int count;
    int capacity; /* grows by 8 */
} CacheEntry;

/* Progress events passed to listeners. */
#define DATA_CACHE_FIRST_RUN 1
#define DATA_CACHE_RESTART 2
#define DATA_CACHE_QUEUED 3
#define DATA_CACHE_FAILED 4
typedef void (*CacheListener)(int event, int index);

/* Remembers the entry when a client runs, then throws 0x2001B. */
void data_cache_miss(CacheEntry * entry) __attribute__((noreturn));
/* Runs again every client waiting on the entry, once each. */
void data_cache_wake(CacheEntry * entry);
/* Runs the current client inside a trap (restart: it ran before). */
void data_cache_run_client(int restart);
/* Makes fn the current client (args are copied when it is queued) and runs it for the first
 * time. */
void data_cache_start_client(CacheClientFn fn, TcfChannel * channel, void * args, size_t args_size);
void data_cache_add_listener(CacheListener listener);
/* Frees the entry's waiting records (their channel references dropped). */
void data_cache_dispose_entry(CacheEntry * entry);

#ifdef __cplusplus
}
#endif

#endif
