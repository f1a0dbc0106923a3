/* Shared helpers of the wire-layer tests: running the dispatch loop until a condition holds and
 * catching thrown codes; framed byte strings come from raw_wire.h. */
#ifndef TCF_TESTS_WIRE_UTIL_H
#define TCF_TESTS_WIRE_UTIL_H

#include <functional>
#include <string>

#include "asyncreq.h"
#include "channel_mem.h"
#include "errors.h"
#include "events.h"
#include "exceptions.h"
#include "memory.h"
#include "okaptest/raw_wire.h"
#include "okaptest/wait_for.h"
#include "streams.h"

namespace wire_test {

inline void init_framework() {
    static bool done = false;
    if (done) return;
    done = true;
    init_event_queue();
    async_req_init();
}

/* A bounded wait the dispatch loop drives: checked from an event of its own every interval_us,
 * stopping the loop once it is over. */
struct LoopWait {
    okaptest::Wait wait;
    unsigned long interval_us;
};

inline void loop_wait_check(void * arg) {
    LoopWait * w = static_cast<LoopWait *>(arg);
    if (w->wait.over()) {
        stop_event_loop();
        return;
    }
    post_event_delayed(loop_wait_check, w, w->interval_us);
}

/* Runs the dispatch loop until pred() holds (checked every millisecond) or the time is up;
 * returns whether it held. */
inline bool run_until(std::function<bool()> pred, int timeout_ms = 5000) {
    LoopWait w{okaptest::Wait(std::move(pred), timeout_ms / 1000.0), 1000};
    post_event_delayed(loop_wait_check, &w, 0);
    run_event_loop();
    return w.wait.met();
}

/* Runs the loop until the queues have been idle for a few rounds (handler chains drained). */
inline void drain(int rounds = 8) {
    LoopWait w{okaptest::Wait([&rounds] { return --rounds <= 0; }, 5), 0};
    post_event_delayed(loop_wait_check, &w, 0);
    run_event_loop();
}

/* Everything an in-memory channel has written so far, as one byte string. */
inline std::string take_output(MemChannel * mc) {
    size_t n = 0;
    char * data = mem_channel_take_output(mc, &n);
    std::string s(data, n);
    loc_free(data);
    return s;
}

/* Queues the event "E Test data" carrying data as one binary block: what the flood handlers of the
 * channel tests send. */
inline void write_test_data_event(TcfChannel * c, const std::string & data) {
    write_field(&c->output, "E");
    write_field(&c->output, "Test");
    write_field(&c->output, "data");
    c->output.write_block(&c->output, data.data(), data.size());
    write_stream(&c->output, 0);
    write_stream(&c->output, MARKER_EOM);
}

/* The code a callable throws through the traps (a message slot as is), or 0 when it returns. */
template <class Fn> int thrown_slot(Fn && fn) {
    TrapFrame frame;
    if (trap_call(frame, fn)) return 0;
    return frame.error;
}

/* The same reduced to its base code (a message slot gives the code it was made for). */
template <class Fn> int thrown_code(Fn && fn) {
    int code = thrown_slot(fn);
    return code == 0 ? 0 : error_base_code(code);
}

} // namespace wire_test

#endif
