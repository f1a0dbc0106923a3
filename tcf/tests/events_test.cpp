/* Event queue ordering on the dispatch thread: immediate versus timed events, equal due times,
 * cancellation, the 100-event rule and the coarse-tick rule, the exit request, and the absence
 * of allocation in the steady state. */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "events.h"
#include "trace.h"

namespace {

std::vector<std::string> order;

struct Tag {
    const char * name;
};

void record(void * arg) {
    order.push_back(static_cast<Tag *>(arg)->name);
}

void stop(void *) {
    stop_event_loop();
}

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_event_queue();
        order.clear();
    }
};

TEST_F(EventsTest, ImmediateEventsRunInPostingOrder) {
    Tag a{"a"}, b{"b"}, c{"c"};
    post_event(record, &a);
    post_event(record, &b);
    post_event(record, &c);
    post_event(stop, nullptr);
    run_event_loop();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

/* Timers with equal due times keep posting order; a due timer runs ahead of immediate events
 * already queued when the timers are examined. */
void post_timers_then_immediates(void *) {
    static Tag t1{"t1"}, t2{"t2"}, i1{"i1"}, i2{"i2"};
    post_event_delayed(record, &t1, 0);
    post_event_delayed(record, &t2, 0);
    post_event(record, &i1);
    post_event(record, &i2);
}

TEST_F(EventsTest, ZeroDelayTimersKeepPostingOrderAndRunBeforeQueuedImmediates) {
    Tag first{"first"};
    post_event(record, &first);
    post_event(post_timers_then_immediates, nullptr);
    post_event_delayed(stop, nullptr, 20000);
    run_event_loop();
    /* The zero-delay timers posted from the dispatch thread wait for the next examination, which
     * happens when the immediate queue runs dry: after i1 and i2. */
    EXPECT_EQ(order, (std::vector<std::string>{"first", "i1", "i2", "t1", "t2"}));
}

/* Each delay counts from its own post: the gaps are wide enough that a stall of the test under
 * load between two posts does not reorder the due times themselves. */
TEST_F(EventsTest, TimersRunInDueTimeOrder) {
    Tag late{"late"}, early{"early"}, mid{"mid"};
    post_event_delayed(record, &late, 90000);
    post_event_delayed(record, &early, 10000);
    post_event_delayed(record, &mid, 50000);
    post_event_delayed(stop, nullptr, 120000);
    run_event_loop();
    EXPECT_EQ(order, (std::vector<std::string>{"early", "mid", "late"}));
}

/* 150 immediate events with a due timer: the timer runs after the first 100. */
int immediate_count = 0;
int timer_ran_after = -1;

void count_immediate(void *) {
    immediate_count++;
}

void note_timer(void *) {
    timer_ran_after = immediate_count;
}

/* The last event of the burst ends the loop, so no timer has to guess how long it takes. */
void count_burst(void *) {
    if (++immediate_count == 150) stop_event_loop();
}

void queue_150(void *) {
    for (int i = 0; i < 150; i++) post_event(count_burst, nullptr);
}

TEST_F(EventsTest, DueTimerRunsAfterHundredImmediateEvents) {
    immediate_count = 0;
    timer_ran_after = -1;
    /* The burst event and 99 of its events make 100 immediate events; only then does the loop
     * look at its timers again. */
    post_event(queue_150, nullptr);
    post_event_delayed(note_timer, nullptr, 0);
    run_event_loop();
    EXPECT_EQ(immediate_count, 150);
    EXPECT_EQ(timer_ran_after, 99);
}

TEST_F(EventsTest, CoarseTickAdvanceTriggersTimerExamination) {
    immediate_count = 0;
    timer_ran_after = -1;
    post_event(queue_150, nullptr);
    post_event_delayed(note_timer, nullptr, 0);
    /* The tick jumps by 100 ms after the loop started: the first immediate event after it makes
     * the loop look at its timers at once. */
    struct Bump {
        static void run(void *) { event_set_coarse_tick(event_coarse_tick() + 100); }
    };
    post_event(Bump::run, nullptr);
    run_event_loop();
    EXPECT_EQ(immediate_count, 150);
    EXPECT_EQ(timer_ran_after, 0);
}

TEST_F(EventsTest, CancelWithoutWait) {
    Tag a{"a"}, b{"b"}, t{"t"};
    post_event(record, &a);
    post_event(record, &b);
    post_event_delayed(record, &t, 1000);
    EXPECT_EQ(cancel_event(record, &a, 0), 1);
    EXPECT_EQ(cancel_event(record, &t, 0), 1);
    EXPECT_EQ(cancel_event(record, &t, 0), 0);
    Tag other{"other"};
    EXPECT_EQ(cancel_event(record, &other, 0), 0);
    post_event_delayed(stop, nullptr, 5000);
    run_event_loop();
    EXPECT_EQ(order, (std::vector<std::string>{"b"}));
}

TEST_F(EventsTest, CancelKeepsTailConsistent) {
    Tag a{"a"}, b{"b"}, c{"c"};
    post_event(record, &a);
    post_event(record, &b);
    EXPECT_EQ(cancel_event(record, &b, 0), 1); /* the tail */
    post_event(record, &c);                    /* must append after a, not after b */
    post_event(stop, nullptr);
    run_event_loop();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
}

TEST_F(EventsTest, CancelOfLastTimerKeepsLaterInsertsOrdered) {
    Tag t1{"t1"}, t2{"t2"}, t3{"t3"}, t4{"t4"};
    post_event_delayed(record, &t1, 10000);
    post_event_delayed(record, &t2, 20000);
    EXPECT_EQ(cancel_event(record, &t2, 0), 1); /* the last timer */
    post_event_delayed(record, &t4, 30000);
    post_event_delayed(record, &t3, 15000);
    post_event_delayed(stop, nullptr, 40000);
    run_event_loop();
    EXPECT_EQ(order, (std::vector<std::string>{"t1", "t3", "t4"}));
}

TEST_F(EventsTest, ExitRequestRunsQueuedImmediatesAndEndsOnce) {
    init_event_queue(); /* re-arms the exit record for this test */
    Tag a{"a"}, b{"b"}, late{"late"};
    post_event(record, &a);
    post_event(record, &b);
    post_event_delayed(record, &late, 10000000);
    request_event_loop_exit();
    request_event_loop_exit();
    run_event_loop();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cancel_event(record, &late, 0), 1);
}

void repost(void * arg) {
    int * left = static_cast<int *>(arg);
    if (--*left > 0) post_event(repost, arg);
    else stop_event_loop();
}

void repost_timer(void * arg) {
    int * left = static_cast<int *>(arg);
    if (--*left > 0) post_event_delayed(repost_timer, arg, 0);
    else stop_event_loop();
}

TEST_F(EventsTest, SteadyStateAllocatesNoRecords) {
    int warm = 1000;
    post_event(repost, &warm);
    run_event_loop();
    EventQueueStats before;
    event_queue_get_stats(&before);
    int left = 100000;
    post_event(repost, &left);
    run_event_loop();
    int timers = 10000;
    post_event_delayed(repost_timer, &timers, 0);
    run_event_loop();
    EventQueueStats after;
    event_queue_get_stats(&after);
    EXPECT_EQ(after.heap_records_allocated, before.heap_records_allocated);
    EXPECT_GE(after.events_run - before.events_run, 110000u);
}

TEST_F(EventsTest, MoreThanStaticRecordsFallBackToHeapAndAreFreed) {
    EventQueueStats before;
    event_queue_get_stats(&before);
    for (int i = 0; i < EVENT_STATIC_RECORDS + 10; i++) post_event(count_immediate, nullptr);
    post_event(stop, nullptr);
    run_event_loop();
    EventQueueStats after;
    event_queue_get_stats(&after);
    EXPECT_GE(after.heap_records_allocated - before.heap_records_allocated, 10u);
}

TEST_F(EventsTest, DispatchThreadIsTheInitialisingThread) {
    EXPECT_TRUE(in_dispatch_thread());
}

TEST_F(EventsTest, EventcoreLogLines) {
    char path[] = "/tmp/events_log_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    log_open(path);
    log_mode = LOG_EVENTCORE;
    Tag a{"a"};
    post_event(record, &a);
    post_event_delayed(record, &a, 1000);
    EXPECT_EQ(cancel_event(record, &a, 0), 1); /* the immediate one */
    post_event(stop, nullptr);
    run_event_loop();
    log_close();
    EXPECT_EQ(cancel_event(record, &a, 0), 1); /* the timer */
    log_set_default_mode();
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(18)); /* after the time stamp */
    unlink(path);
    const char * starts[] = {"post_event: event 0x", "post_event: event 0x", "cancel_event: handler 0x",
                             "post_event: event 0x", "run_event_loop: event 0x"};
    ASSERT_EQ(lines.size(), std::size(starts));
    for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << lines[i];
    EXPECT_NE(lines[1].find(", runtime "), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(", wait 0"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[0].find("runtime"), std::string::npos) << lines[0];
}

} // namespace
