/* Shutdown registry: participants join once, stopping a stopped one changes nothing, no sequence
 * without a completion hook, and the sequence notifies, waits for stops and ends the loop. */
#include <gtest/gtest.h>

#include "events.h"
#include "shutdown.h"

namespace {

// Runs participants through the registry and a real event loop, counting calls in two globals that
// SetUp resets. Participants live on the stack, so each test has them all stopped before it
// returns.
int notified = 0;

// Only counts the request and leaves the participant running.
void on_notify(ShutdownInfo * info) {
    notified++;
    (void)info;
}

// Stops from within the notification itself, so the registry changes while the participants are
// being asked.
void stop_it(ShutdownInfo * info) {
    notified++;
    shutdown_set_stopped(info);
}

void stop_loop(void *) {
    stop_event_loop();
}

int completed = 0;
void on_complete(void *) {
    completed++;
}

class ShutdownTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_event_queue();
        notified = 0;
        completed = 0;
        // The hook is global and could otherwise carry over from another test.
        shutdown_set_completion(nullptr, nullptr);
    }
};

TEST_F(ShutdownTest, NormalTwiceJoinsOnceAndStoppedTwiceIsHarmless) {
    ShutdownInfo a = {on_notify, SHUTDOWN_STOPPED, nullptr, nullptr};
    int base = shutdown_running_count();
    shutdown_set_normal(&a);
    shutdown_set_normal(&a);
    EXPECT_EQ(shutdown_running_count(), base + 1);
    EXPECT_EQ(a.state, SHUTDOWN_RUNNING);
    shutdown_set_stopped(&a);
    shutdown_set_stopped(&a);
    EXPECT_EQ(shutdown_running_count(), base);
    EXPECT_EQ(a.state, SHUTDOWN_STOPPED);
}

TEST_F(ShutdownTest, WithoutHookStoppingPostsNothing) {
    ShutdownInfo a = {on_notify, SHUTDOWN_STOPPED, nullptr, nullptr};
    shutdown_set_normal(&a);
    EventQueueStats before;
    event_queue_get_stats(&before);
    shutdown_set_stopped(&a);
    post_event(stop_loop, nullptr);
    run_event_loop();
    EventQueueStats after;
    event_queue_get_stats(&after);
    // The single event is stop_loop. Anything the stop had posted would have been queued before it
    // and counted too.
    EXPECT_EQ(after.events_run - before.events_run, 1u);
    EXPECT_EQ(notified, 0);
}

TEST_F(ShutdownTest, SequenceAsksRunningParticipantsAndCompletes) {
    ShutdownInfo a = {stop_it, SHUTDOWN_STOPPED, nullptr, nullptr};
    ShutdownInfo b = {stop_it, SHUTDOWN_STOPPED, nullptr, nullptr};
    ShutdownInfo trigger = {on_notify, SHUTDOWN_STOPPED, nullptr, nullptr};
    shutdown_set_normal(&a);
    shutdown_set_normal(&b);
    shutdown_set_normal(&trigger);
    shutdown_set_completion(on_complete, nullptr);
    // The trigger has already stopped when the others are asked, so notified ends at 2, not 3.
    shutdown_set_stopped(&trigger); /* posts the first notify */
    post_event_delayed(stop_loop, nullptr, 2000000); /* safety net */
    run_event_loop();
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(shutdown_running_count(), 0);
    shutdown_set_completion(nullptr, nullptr);
    // A result of 1 means the delayed event was still waiting, so the sequence itself ended the
    // loop.
    EXPECT_EQ(cancel_event(stop_loop, nullptr, 0), 1);
}

TEST_F(ShutdownTest, NormalAfterAskedToStopRunsAgainWithoutRelinking) {
    ShutdownInfo a = {on_notify, SHUTDOWN_STOPPED, nullptr, nullptr};
    shutdown_set_normal(&a);
    // Set by hand to stand for a participant that was asked to stop but has not done so; the
    // running count must not rise again.
    a.state = SHUTDOWN_STOPPING;
    int count = shutdown_running_count();
    shutdown_set_normal(&a);
    EXPECT_EQ(a.state, SHUTDOWN_RUNNING);
    EXPECT_EQ(shutdown_running_count(), count);
    shutdown_set_stopped(&a);
}

} // namespace
