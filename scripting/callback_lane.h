/* A client's callback thread. The Python that the dispatch thread would run for a client (its
 * CTcf.invokeLaterWithDelay calls, its wait tokens' ends, its Token listeners, its target event
 * handler) runs here instead, one piece at a time, so a callback that blocks, in C or in Python,
 * holds its own client and nobody else. The dispatch thread hands a piece over and waits for it
 * for a bounded time; a piece that returns in that time looks to the client as if it ran on the
 * dispatch thread, which was waiting meanwhile. One that does not goes on here while the dispatch
 * thread turns to other work, and its end is posted back to the dispatch thread.
 *
 * While the dispatch thread waits for a piece, what that piece needs done on the dispatch thread
 * (reading a client's target channel, say) is done there at once: it is handed to the waiting
 * dispatch thread instead of being posted behind the wait. C++ only: what the scripting services
 * use among themselves. */
#ifndef SCRIPTING_CALLBACK_LANE_H
#define SCRIPTING_CALLBACK_LANE_H

#include <chrono>

#include "events.h"

class CallbackLane;

/* A new lane with its thread: NULL with errno when no thread can be started. Dispatch thread. */
CallbackLane * callback_lane_start();

/* Dispatch thread: runs work(arg) on the lane and waits up to wait for it. True when it returned
 * in that time. Otherwise false: it goes on running there, and once it has returned late(arg) is
 * posted to the dispatch thread; the lane takes nothing else until then. */
bool callback_lane_hand(CallbackLane * lane, EventCallback work, void * arg, std::chrono::milliseconds wait,
                        EventCallback late);

/* On a lane's thread, while the dispatch thread waits for the piece it runs: runs fn(arg) on the
 * dispatch thread and returns true once it has run. False, with nothing done, on any other thread
 * or once the dispatch thread has stopped waiting (the caller then posts as usual). Called without
 * the interpreter lock. */
bool callback_lane_run_on_dispatch(EventCallback fn, void * arg);

/* Whether the calling thread is a lane's (in a piece or between pieces). */
bool callback_lane_is_current();

/* Ends the lane's thread, joins it and frees the lane. Only once nothing runs on it and nothing
 * will be handed to it; not on the lane's own thread. */
void callback_lane_end(CallbackLane * lane);

#endif
