/* Shared helpers of the wire-layer tests: running the dispatch loop until a condition holds
 * (loop_wait.h) and catching thrown codes; framed byte strings come from raw_wire.h. */
#ifndef TCF_TESTS_WIRE_UTIL_H
#define TCF_TESTS_WIRE_UTIL_H

#include <functional>
#include <string>

#include "asyncreq.h"
#include "channel_mem.h"
#include "errors.h"
#include "events.h"
#include "exceptions.h"
#include "loop_wait.h"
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

using loop_wait::drain;
using loop_wait::run_until;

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
