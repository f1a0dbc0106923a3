/* The coarse tick the worker pool keeps: it follows the monotonic clock within a period and steps
 * about every 50 ms. */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "asyncreq.h"
#include "events.h"

namespace {

class CoarseTick : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        init_event_queue();
        async_req_init();
    }
};

TEST_F(CoarseTick, FollowsTheMonotonicClock) {
    struct Sample {
        uint32_t tick0 = 0, now0 = 0, tick1 = 0, now1 = 0;
        int step = 0;
        static void run(void * arg) {
            auto * s = static_cast<Sample *>(arg);
            /* On a loaded machine the tick worker may not have stored its first tick yet. */
            if (s->step == 0 && event_coarse_tick() == 0) {
                post_event_delayed(run, arg, 10000);
                return;
            }
            if (s->step++ == 0) {
                s->tick0 = event_coarse_tick();
                s->now0 = event_tick_now();
                post_event_delayed(run, arg, 500000);
                return;
            }
            s->tick1 = event_coarse_tick();
            s->now1 = event_tick_now();
            stop_event_loop();
        }
    } s;
    post_event_delayed(Sample::run, &s, 100000); /* the tick worker starts with the loop */
    run_event_loop();
    /* The tick lags the clock by one period plus scheduling slack, generous for loaded machines:
     * another clock would be off by far more. */
    EXPECT_LE(s.now0 - s.tick0, 1000u);
    EXPECT_LE(s.now1 - s.tick1, 1000u);
    EXPECT_GE(s.tick1 - s.tick0, 250u);
}

TEST_F(CoarseTick, StepsAboutFiftyMilliseconds) {
    /* Watch the tick from the dispatch thread for 400 ms: a 50 ms sleep between stores makes every
     * step at least 49 (whole milliseconds), and the steps keep coming. */
    struct Watch {
        std::vector<uint32_t> values;
        int polls = 0;
        static void run(void * arg) {
            auto * w = static_cast<Watch *>(arg);
            uint32_t t = event_coarse_tick();
            if (w->values.empty() || w->values.back() != t) w->values.push_back(t);
            if (++w->polls == 400) stop_event_loop();
            else post_event_delayed(run, arg, 1000);
        }
    } w;
    post_event_delayed(Watch::run, &w, 100000);
    run_event_loop();
    ASSERT_GE(w.values.size(), 4u);
    for (size_t i = 1; i < w.values.size(); i++) EXPECT_GE(w.values[i] - w.values[i - 1], 49u) << i;
}

} // namespace
