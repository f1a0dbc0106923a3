/* Buffer bounds of channels, the same for every transport: each channel's unsent output
 * (OUTPUT_QUEUE_MAX_BYTES), each channel's input ring (IN_BUFFER_MAX_SIZE, enforced by the input
 * buffer and reported here), what all channels together hold beyond their idle size, open and
 * closed alike (CHANNEL_BUFFERED_TOTAL_MAX), and how long a closed channel may keep what it holds
 * (CHANNEL_DRAIN_TIMEOUT_MS) and how many closed channels may wait for peers that do not read
 * (CHANNEL_CLOSED_STALLED_MAX). An open channel past a bound is closed with ERR_BUFFER_OVERFLOW and
 * shut down both ways: its reading ends at once; its sending ends once the closing error has gone
 * out, or at once, with the unsent output dropped, when the bound was its output (the peer does not
 * read), so that a send waiting on the peer ends and the channel's buffers go. A closed channel
 * past a bound has its output dropped and is shut down both ways at once. Dispatch thread only. */
#ifndef TCF_CHANNEL_BOUNDS_H
#define TCF_CHANNEL_BOUNDS_H

#include "channel.h"
#include "channel_inbuf.h"
#include "channel_outbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most bytes all channels together may hold beyond their idle size: unsent output plus input
 * rings grown for long messages, of open and closed channels. Past it, closed channels whose peers
 * are not reading are dropped first, then the channels holding most are closed, until the rest
 * fit. */
#define CHANNEL_BUFFERED_TOTAL_MAX ((size_t)256 << 20)
/* A channel whose output has sent nothing for this long has a peer that is not reading. */
#define CHANNEL_STALL_MS 250u
/* How long a closed channel may take to send its output (its grown input ring goes with it);
 * then what it still holds is dropped and its transport shut down both ways. */
#define CHANNEL_DRAIN_TIMEOUT_MS 30000u
/* Most closed channels that may wait for peers that are not reading: each keeps its connection and
 * the output its peer has not taken. Beyond it the longest waiting are dropped. */
#define CHANNEL_CLOSED_STALLED_MAX 32
/* Delay before the heap that deleted channels freed is handed back to the system. */
#define CHANNEL_TRIM_DELAY_US 200000u

/* A channel's part in the bounds, kept in the kind's record. */
typedef struct ChannelBounds {
    ChannelLink link;
    TcfChannel * channel;
    OutputQueue * queue;
    InputBuffer * input;
    /* Shuts the channel's transport down, how being SHUT_RD or SHUT_RDWR (blocked reads, and
     * with SHUT_RDWR blocked writes, fail at once). */
    void (*shut_down)(TcfChannel * channel, int how);
    int close_posted;
    int closed; /* the kind closed the channel, at closed_at (event_tick_now) */
    uint32_t closed_at;
    int dropped; /* closed, its output dropped and its transport shut down both ways */
} ChannelBounds;

void channel_bounds_add(ChannelBounds * bounds, TcfChannel * channel, OutputQueue * queue, InputBuffer * input,
                        void (*shut_down)(TcfChannel * channel, int how));
/* At the channel's deletion; what it held goes back to the system shortly after. */
void channel_bounds_remove(ChannelBounds * bounds);
/* After output went into the channel's queue: its own bound, then the global one. */
void channel_bounds_output_queued(ChannelBounds * bounds);
/* By the kind's close, once the channel is disconnected and its closing message queued: what it
 * still holds must go within CHANNEL_DRAIN_TIMEOUT_MS. */
void channel_bounds_closed(ChannelBounds * bounds);
/* After input arrived (a ring may have grown): the global bound. */
void channel_bounds_input_arrived(void);
/* True once output is refused: the queue failed, or the channel is being closed for a bound. */
int channel_bounds_output_stopped(ChannelBounds * bounds);
/* Ends a closed channel's reading now instead of when its peer ends the stream, for a connection
 * nobody awaits anything from any more (the target of a proxy whose client has left): the channel
 * goes once its closing output has been sent. Does nothing for an open channel or one outside the
 * bounds. */
void channel_bounds_end_reading(TcfChannel * channel);
/* At the end of the input stream: when a bound ended it, closes the channel with that error and
 * shuts the transport down, and returns 1; 0 for a stream the peer ended. */
int channel_bounds_input_ended(ChannelBounds * bounds);
/* After a send failed (no thread, no memory, a socket error; its queue has dropped the output):
 * closes the channel with the send's error, as a failed receive closes it, and shuts the transport
 * down both ways, so the peer sees the end at once instead of waiting for output that will never
 * come. A channel already closed is only shut down; one being closed for a bound is left to that
 * close. */
void channel_bounds_send_failed(ChannelBounds * bounds, int error);

#ifdef __cplusplus
}
#endif

#endif
