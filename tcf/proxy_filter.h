/* Traffic-log filters of the proxy: the filter syntax ("i", "o", "tN", "trN" and fields), the
 * per-message decision (log in full, leave out, log the first N body bytes), the table of
 * commands whose reply is judged by the filter that matched the command (kept per channel and
 * found by channel and token; an "R" or "N" reply or the channel's end removes an entry), and the
 * builder of one log line. Dispatch thread only. */
#ifndef TCF_PROXY_FILTER_H
#define TCF_PROXY_FILTER_H

#include "channel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROXY_FILTER_IN 1
#define PROXY_FILTER_OMIT 2
#define PROXY_FILTER_TRUNCATE 4
#define PROXY_FILTER_TRUNCATE_REPLY 8

#define PROXY_LOG_FULL 0
#define PROXY_LOG_OMIT 1
#define PROXY_LOG_TRUNCATE 2

#define PROXY_LOG_LINE_SIZE 1024

/* Commands one channel may have waiting for a reply that their filter judges. Past it the
 * channel's oldest entry is forgotten: that reply, should it still come, is judged by the filters
 * alone, as if it answered a command no filter matched. */
#define PROXY_FILTER_PENDING_MAX 1024

typedef struct ProxyFilter {
    ChannelLink link;
    int kind;
    int count;
    int limit;
    char ** fields; /* NULL entries match any value */
} ProxyFilter;

/* The filter function the proxy installs: from, to, field count, fields, limit out. */
typedef int (*ProxyLogFilter)(TcfChannel * from, TcfChannel * to, int count, char ** fields,
                              int * limit);

/* 0 when appended, 1 when the filter text is invalid (nothing added). */
int proxy_filter_parse(const char * spec);
int proxy_filter_decide(TcfChannel * from, TcfChannel * to, int count, char ** fields,
                        int * limit);
ProxyFilter * proxy_filter_find(int count, char ** fields);
/* Removes every filter and pending entry (test support). */
void proxy_filter_clear(void);
/* Number of pending-command entries of all channels (test support). */
int proxy_filter_pending_count(void);

/* Starts the line of one forwarded message: filter may be NULL; to_target is nonzero when the
 * message arrived on the host end. Returns the decision; limit gets the byte limit. */
int proxy_log_begin(ProxyLogFilter filter, TcfChannel * from, TcfChannel * to, int to_target,
                    int count, char ** fields, int * limit);
void proxy_log_byte(int item);
void proxy_log_text(const char * text);
/* The line built so far (NUL-terminated). */
const char * proxy_log_line(void);
/* Writes "%d: %s" (proxy id, line) in log mode tcflog. */
void proxy_log_end(int proxy_id);

#ifdef __cplusplus
}
#endif

#endif
