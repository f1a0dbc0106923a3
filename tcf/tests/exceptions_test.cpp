/* Exception traps: nesting, errno after a throw, message forms, destructors of abandoned frames,
 * and the unhandled throw that ends the process. */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "errors.h"
#include "events.h"
#include "exceptions.h"
#include "trace.h"

namespace {

// Runs bodies under trap frames and checks where a throw lands. A throw ends the innermost trapped
// call, which returns 0 and leaves the code in its frame; a body that finishes returns 1 with
// error 0. The death tests set no trap, so there a throw ends the process.
class TrapsTest : public ::testing::Test {
protected:
    void SetUp() override { init_event_queue(); }
};

void throw_closed(void *) {
    throw_exception(ERR_CHANNEL_CLOSED);
}

TEST_F(TrapsTest, ThrowReachesOnlyTheInnerTrap) {
    TrapFrame outer;
    bool outer_continued = false;
    int inner_error = 0;
    // The inner throw is used up by the inner frame, so this body runs on to its end and the outer
    // call still reports success.
    int outer_ok = trap_call(outer, [&] {
        TrapFrame inner;
        EXPECT_EQ(trap_run(&inner, throw_closed, nullptr), 0);
        inner_error = inner.error;
        EXPECT_EQ(errno, ERR_CHANNEL_CLOSED);
        outer_continued = true;
    });
    EXPECT_EQ(outer_ok, 1);
    EXPECT_EQ(outer.error, 0);
    EXPECT_TRUE(outer_continued);
    EXPECT_EQ(inner_error, ERR_CHANNEL_CLOSED);
    EXPECT_FALSE(trap_is_set());
}

TEST_F(TrapsTest, RethrowReachesTheNextTrap) {
    TrapFrame outer;
    int ok = trap_call(outer, [&] {
        TrapFrame inner;
        // By now the inner trap is gone, so throwing its saved code again goes to the outer frame.
        if (!trap_run(&inner, throw_closed, nullptr)) throw_exception(inner.error);
        ADD_FAILURE() << "not reached";
    });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(outer.error, ERR_CHANNEL_CLOSED);
    EXPECT_FALSE(trap_is_set());
}

// Counts through a pointer because the objects no longer exist when the test looks.
struct Counter {
    int * n;
    ~Counter() { (*n)++; }
};

TEST_F(TrapsTest, AbandonedFramesRunTheirDestructors) {
    int destroyed = 0;
    TrapFrame frame;
    trap_call(frame, [&] {
        Counter a{&destroyed};
        // The nested lambda adds a second frame, so the throw has to unwind both b and a.
        [&] {
            Counter b{&destroyed};
            throw_exception(ERR_JSON_SYNTAX);
        }();
    });
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(frame.error, ERR_JSON_SYNTAX);
}

TEST_F(TrapsTest, ThrowMessageForms) {
    TrapFrame frame;
    trap_call(frame, [] { throw_exception_msg(ERR_CHANNEL_CLOSED, "Lost"); });
    EXPECT_STREQ(errno_to_str(frame.error), "Lost. Channel closed");
    EXPECT_EQ(error_base_code(frame.error), ERR_CHANNEL_CLOSED);

    trap_call(frame, [] { throw_exception_fmt(ERR_PROTOCOL_FORMAT, "bad %s %d", "field", 3); });
    EXPECT_STREQ(errno_to_str(frame.error), "bad field 3. Protocol format error");

    std::string five_k(5000, 'm');
    trap_call(frame, [&] { throw_exception_fmt(ERR_UNSPECIFIED, "%s", five_k.c_str()); });
    EXPECT_EQ(std::string(errno_to_str(frame.error)), five_k);

    // 8192 characters exceed the slot limit, so the bare code is thrown without the text.
    std::string too_long(8192, 'm');
    trap_call(frame, [&] { throw_exception_fmt(ERR_UNSPECIFIED, "%s", too_long.c_str()); });
    EXPECT_EQ(frame.error, ERR_UNSPECIFIED);

    // Throwing 0 becomes ERR_UNSPECIFIED; otherwise the frame would look like one without an
    // error.
    trap_call(frame, [] { throw_exception(0); });
    EXPECT_EQ(frame.error, ERR_UNSPECIFIED);
}

TEST_F(TrapsTest, NormalPathLeavesErrorZero) {
    TrapFrame frame;
    // A stale value shows that the call itself clears the field.
    frame.error = 77;
    EXPECT_EQ(trap_call(frame, [] {}), 1);
    EXPECT_EQ(frame.error, 0);
}

TEST(TrapsDeathTest, UnhandledThrowEndsWithTheCodeStatusSilently) {
    // The status is the low byte of 0x20005, and the pattern requires empty stderr.
    EXPECT_EXIT(throw_exception(ERR_CHANNEL_CLOSED), ::testing::ExitedWithCode(5), "^$");
    EXPECT_EXIT(throw_exception(ERR_UNSPECIFIED), ::testing::ExitedWithCode(1), "^$");
}

TEST(TrapsDeathTest, UnhandledThrowIsLoggedWhenALogIsOpen) {
    // The log is opened inside the child process, and "-" sends it to stderr, where the pattern is
    // matched.
    EXPECT_EXIT(
        {
            log_open("-");
            throw_exception(ERR_CHANNEL_CLOSED);
        },
        ::testing::ExitedWithCode(5), "Unhandled exception 131077: Channel closed\\.");
}

} // namespace
