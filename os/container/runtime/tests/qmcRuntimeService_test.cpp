/* The daemon program and the client's transport: one daemon per queue, calls without a daemon or
 * with a dead or silent one, replies longer than a message, and a daemon fed raw frames of every
 * broken kind that keeps serving and never writes to a queue it should not. */
#include "daemon_fixture.h"

#include "qmcRuntimeClient.h"
#include "qmcRuntimeService.h"
#include "okaptest/child_process.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qmctest::DaemonProcess;
using qmctest::RawQueue;
using qmctest::requestFrame;

// The client's texts are released with free(), so unique_ptr needs this deleter in place of its
// default delete.
struct FreeText {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// Uses the steady clock, so a change of the system time during a test cannot falsify a measured
// wait.
double secondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class Daemon : public ::testing::Test {
protected:
    // The tests share one fixed daemon queue name and create, serve and unlink it, so they would
    // collide with another daemon in the same IPC namespace.
    void SetUp() override { QMC_NEED_PRIVATE_IPC(false); }
};

TEST_F(Daemon, CallsWithoutADaemonFailWithDaemonNotRunning)
{
    // Cleared first, so an error left over from earlier code cannot satisfy the check below.
    errnoSet(0);
    EXPECT_EQ(qmcList(), nullptr);
    EXPECT_EQ(errnoGet(), QMC_ERR_DAEMON_NOT_RUNNING);
    EXPECT_EQ(qmcCreate("c", "/b", 0, nullptr), ERROR);
    EXPECT_EQ(errnoGet(), QMC_ERR_DAEMON_NOT_RUNNING);
    EXPECT_EQ(qmcDaemonIsAlive(), FALSE);
}

TEST_F(Daemon, ServesListAndUnknownCommandsAndRefusesASecondDaemonAtOnce)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.startServing());
    Text list(qmcList());
    ASSERT_TRUE(list);
    EXPECT_STREQ(list.get(), "[]");

    // A command the daemon has no answer for is not an error: the reply is well formed, with errno
    // 0 and an empty body, and qmcCall returns OK. The caller owns the reply text and frees it.
    for (int id : {static_cast<int>(QMC_UNPACK), 42, -1}) {
        char *reply = nullptr;
        ASSERT_EQ(qmcCall(id, nullptr, 0, &reply), OK) << id;
        EXPECT_STREQ(reply, R"({"errno":0,"body":[]})") << id;
        free(reply);
    }

    // Launched with start() and not startServing(), because this process is expected to exit with
    // status 1 instead of coming up.
    DaemonProcess second;
    second.start();
    EXPECT_EQ(second.exitStatus(5), 1) << "the second daemon ends at once";
    EXPECT_EQ(qmcDaemonIsAlive(), TRUE) << "the first one keeps serving";

    // After SIGTERM the name must be gone, so the unlink has nothing to remove and returns -1; a
    // result of 0 would mean that the daemon had left its queue behind.
    daemon.stop(SIGTERM);
    EXPECT_EQ(mq_unlink(QMC_DAEMON_QUEUE), -1) << "an orderly stop removes the queue";
}

TEST_F(Daemon, AQueueLeftByADeadDaemonFailsCleanlyAndIsTakenOver)
{
    DaemonProcess dead;
    ASSERT_TRUE(dead.startServing());
    // SIGKILL cannot be caught, so the daemon gets no chance to remove its queue and the name
    // outlives it.
    dead.stop(SIGKILL);
    RawQueue left(QMC_DAEMON_QUEUE, false);
    ASSERT_TRUE(left.ok()) << "the killed daemon's queue is still there";
    // Leaves one request waiting in the abandoned queue; the pending check further down depends on
    // it.
    ASSERT_TRUE(left.send(requestFrame(qmctest::ownReplyName(), QMC_ALIVE, "{}")));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qmcDaemonIsAlive(), FALSE);
    errnoSet(0);
    EXPECT_EQ(qmcState("c"), nullptr);
    EXPECT_EQ(errnoGet(), QMC_ERR_DAEMON_NOT_RUNNING);
    // Two seconds for both calls is well under the five-second reply timeout, so passing shows
    // that the dead daemon was detected and not merely waited for.
    EXPECT_LT(secondsSince(t0), 2.0) << "no call waits on a queue nobody serves";

    DaemonProcess next;
    ASSERT_TRUE(next.startServing()) << "a new daemon takes the queue over";
    // The handle still refers to the queue opened before the takeover, so 0 shows that this very
    // queue was emptied. Had the new daemon unlinked it and made another, the old request would
    // still be counted here.
    EXPECT_EQ(left.pending(), 0) << "requests from before it came are dropped";
    Text list(qmcList());
    EXPECT_STREQ(list.get(), "[]");
}

/* A "/qmc" that this test serves itself and never answers. */
TEST_F(Daemon, AnUnansweredRequestTimesOutAfterFiveSeconds)
{
    MSG_Q_ID silent = msgQOpen(QMC_DAEMON_QUEUE, 4, QMC_MSG_SIZE, 0, OM_CREATE | OM_EXCL);
    ASSERT_NE(silent, nullptr);
    // The queue has to count as served. One that merely exists makes a call fail at once, as in
    // the dead daemon's case, and the timeout would not be reached.
    ASSERT_EQ(qlMsgQServe(silent), OK);
    auto t0 = std::chrono::steady_clock::now();
    // A marker value: starting from 0 could not show that the client itself sets errno to 0 on a
    // failed exchange.
    errnoSet(12345);
    EXPECT_EQ(qmcList(), nullptr);
    double waited = secondsSince(t0);
    EXPECT_EQ(errnoGet(), 0) << "a failed exchange leaves 0";
    // The lower bound leaves a little room for clock rounding under five seconds; the upper one is
    // loose so that a busy machine does not fail the test.
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 30.0);
    EXPECT_EQ(mq_unlink(qmctest::ownReplyName().c_str()), -1) << "the reply queue is removed";
    msgQClose(silent);
    msgQUnlink(QMC_DAEMON_QUEUE);
}

/* Replies on our own queue from a daemon stand-in that answers with whatever the test says. */
class FakeDaemon {
public:
    // OM_EXCL makes creation fail if the name is already taken. A constructor cannot return that
    // failure, so the test has to check ok() before calling answer().
    FakeDaemon()
    {
        q_ = msgQOpen(QMC_DAEMON_QUEUE, 4, QMC_MSG_SIZE, 0, OM_CREATE | OM_EXCL);
        if (q_ != nullptr)
            qlMsgQServe(q_);
    }
    ~FakeDaemon()
    {
        // The thread uses q_, so it must end before the queue is closed. The wait is bounded,
        // because the thread's receive gives up after ten seconds.
        if (thread_.joinable())
            thread_.join();
        msgQClose(q_);
        msgQUnlink(QMC_DAEMON_QUEUE);
    }
    bool ok() const { return q_ != nullptr; }
    /* Answers the next request through reply(request frame). */
    template <typename F> void answer(F reply)
    {
        // Serves a single request and ends; on a timeout reply is not called. Call answer() once
        // per object, since assigning over a thread that is still joinable terminates the program.
        // Whatever reply captures by reference must outlive this object, whose destructor joins
        // the thread.
        thread_ = std::thread([this, reply] {
            std::vector<char> req(QMC_MSG_SIZE);
            if (msgQReceive(q_, req.data(), req.size(), 10 * sysClkRateGet()) > 0)
                reply(reinterpret_cast<const qmcMessage *>(req.data()));
        });
    }

private:
    MSG_Q_ID q_;
    std::thread thread_;
};

/* A reply frame to req carrying text, with the request's whole name field (call tag included) unless
 * name is given. */
std::vector<char> replyTo(const qmcMessage *req, int32_t cmdId, const std::string &text, const char *name = nullptr)
{
    std::vector<char> frame = requestFrame(name ? name : "", cmdId, text, QMC_MSG_HEADER_SIZE + text.size());
    // Copies the field by its size and not as a string, because the call tag lies behind the
    // name's terminator and a string copy would lose it.
    if (name == nullptr)
        memcpy(frame.data(), req->name, QMC_MSG_NAME_SIZE);
    return frame;
}

using Frames = std::vector<std::vector<char>>;

// The last case shows that a frame which does not match is skipped and reading goes on. A call
// that gets nothing but such frames therefore ends like an unanswered one, with NULL and errno 0.
TEST_F(Daemon, ClientTakesOnlyTheReplyToItsOwnCall)
{
    const std::string empty = R"({"errno":0,"body":[]})";
    const std::string other = R"({"errno":0,"body":["late"]})";
    // The frame builders are plain function pointers, to which only lambdas without captures
    // convert, so both reply texts are handed in as arguments.
    struct Case {
        const char *what;
        /* the frames sent to the request's queue, in order */
        Frames (*frames)(const qmcMessage *req, const std::string &, const std::string &);
        const char *want; /* NULL: the call fails with 0 */
    } cases[] = {
        {"the matching reply",
         [](const qmcMessage *r, const std::string &e, const std::string &) { return Frames{replyTo(r, r->cmdId, e)}; },
         "[]"},
        {"another command's reply",
         [](const qmcMessage *r, const std::string &e, const std::string &) {
             // Name and tag are right here and the command id alone is off by one, so this case
             // depends on the id check by itself.
             return Frames{replyTo(r, r->cmdId + 1, e)};
         },
         nullptr},
        {"another queue's reply",
         [](const qmcMessage *r, const std::string &e, const std::string &) {
             return Frames{replyTo(r, r->cmdId, e, "/qmc-u-1")};
         },
         nullptr},
        {"the queue name without this call's tag",
         [](const qmcMessage *r, const std::string &e, const std::string &) {
             // Given as a C string, r->name is copied just up to its terminator, which drops the
             // tag further on in the field.
             return Frames{replyTo(r, r->cmdId, e, r->name)};
         },
         nullptr},
        {"a late reply to an earlier call, then this call's",
         [](const qmcMessage *r, const std::string &e, const std::string &o) {
             std::vector<char> late = replyTo(r, r->cmdId, o);
             // Flipping one bit of the tag makes the frame differ from a valid reply in nothing
             // but the call it belongs to; its "late" body would show up in the result if it were
             // accepted.
             late[QMC_CALL_TAG_OFFSET] ^= 1;
             return Frames{late, replyTo(r, r->cmdId, e)};
         },
         "[]"},
    };
    for (const Case &c : cases) {
        FakeDaemon fake;
        ASSERT_TRUE(fake.ok());
        fake.answer([&](const qmcMessage *req) {
            MSG_Q_ID q = msgQOpen(req->name, 0, 0, 0, 0);
            for (const std::vector<char> &f : c.frames(req, empty, other))
                msgQSend(q, f.data(), f.size(), 5 * sysClkRateGet(), 0);
            msgQClose(q);
        });
        errnoSet(12345);
        Text list(qmcList());
        if (c.want != nullptr) {
            ASSERT_TRUE(list) << c.what;
            EXPECT_STREQ(list.get(), c.want) << c.what;
        } else {
            EXPECT_EQ(list, nullptr) << c.what;
            EXPECT_EQ(errnoGet(), 0) << c.what;
        }
    }
}

// The two values are 1903 and 1904 letters long, giving texts of exactly 1911 and 1912 characters:
// the longest that fits and the first that does not.
TEST_F(Daemon, RequestTextsUpTo1911CharactersGoOut)
{
    /* {"x":"..."} is 8 characters around the value */
    std::string fits(1911 - 8, 'a'), over(1912 - 8, 'a');
    // The parameter holds a pointer into the string and no copy, so both strings must outlive the
    // calls, and replacing the pointer is enough to change the text sent.
    qmcParam t[] = {{STRING, "x", {.string = over.c_str()}, 0}};
    errnoSet(0);
    EXPECT_EQ(qmcCall(QMC_ALIVE, t, 1, nullptr), ERROR);
    EXPECT_EQ(errnoGet(), QMC_ENOMEM) << "refused before looking for the daemon";

    DaemonProcess daemon;
    ASSERT_TRUE(daemon.startServing());
    t[0].value.string = fits.c_str();
    EXPECT_EQ(qmcCall(QMC_ALIVE, t, 1, nullptr), OK);
    t[0].value.string = over.c_str();
    EXPECT_EQ(qmcCall(QMC_ALIVE, t, 1, nullptr), ERROR);
    EXPECT_EQ(errnoGet(), QMC_ENOMEM);
}

/* The daemon's sender against a client queue that holds one message: a long reply arrives whole and
 * in order while the client reads it; one past the reply limit, or one whose body could not be made,
 * is answered at once with the error instead. */
TEST_F(Daemon, RepliesArriveWholeOrAsAnErrorAtOnce)
{
    std::string name = qmctest::ownReplyName();
    // With room for one message, the sender can put in a further piece only after the reader has
    // taken the previous one.
    MSG_Q_ID q = msgQOpen(name.c_str(), 1, QMC_MSG_SIZE, 0, OM_CREATE | OM_EXCL);
    ASSERT_NE(q, nullptr);
    cJSON *pieces = cJSON_CreateArray();
    std::string expected = "[";
    for (int i = 0; i < 200; i++) {
        // The number in front makes every item different, so a lost, repeated or swapped piece
        // changes the joined text. 200 items of 990 letters plus their numbers come to about 199
        // KB.
        std::string item = std::to_string(i) + ":" + std::string(990, static_cast<char>('a' + i % 26));
        cJSON_AddItemToArray(pieces, cJSON_CreateString(item.c_str()));
        expected += (i ? ",\"" : "\"") + item + "\"";
    }
    expected += "]";
    cJSON *tooLong = cJSON_CreateArray();
    // The letters alone reach QMC_REPLY_DATA_MAX, so the quotes, the brackets and the errno
    // wrapper around them carry the text past the limit.
    cJSON_AddItemToArray(tooLong, cJSON_CreateString(std::string(QMC_REPLY_DATA_MAX, 'x').c_str()));
    struct Case {
        const char *what;
        cJSON *body;
        std::string text;
        int err; /* of the sender */
    } cases[] = {
        {"200 KB in pieces", pieces, R"({"errno":0,"body":)" + expected + "}", 0},
        {"past the reply limit", tooLong, R"({"errno":7,"body":[]})", QMC_E2BIG},
        {"no body", nullptr, R"({"errno":12,"body":[]})", QMC_ENOMEM},
    };
    for (const Case &c : cases) {
        STATUS sent = ERROR;
        errnoSet(0);
        int sendErr = 0;
        // Sending needs its own thread: the long reply does not fit the queue, so it can finish
        // only while this thread reads.
        std::thread sender([&] {
            sent = qmcReplyMessage(name.c_str(), QMC_INSPECT, 0, c.body);
            // Read on the sending thread, because errno is kept per thread and the test's own
            // would not show the failure.
            sendErr = errnoGet();
        });
        std::unique_ptr<qmcMessage, decltype(&free)> reply(qmcMessageRecv(q, 5 * sysClkRateGet()), &free);
        // Joined before the first assertion: sent and sendErr may not be read earlier, and an
        // ASSERT returning past a joinable thread would terminate the program.
        sender.join();
        ASSERT_TRUE(reply) << c.what;
        // In both error cases the sender returns ERROR even though a short error reply did reach
        // the client.
        EXPECT_EQ(sent, c.err == 0 ? OK : ERROR) << c.what;
        EXPECT_EQ(c.err == 0 ? 0 : sendErr, c.err) << c.what;
        EXPECT_EQ(reply->cmdId, QMC_INSPECT) << c.what;
        EXPECT_STREQ(reply->name, name.c_str()) << c.what;
        EXPECT_EQ(std::string(reply->data), c.text) << c.what;
    }
    errnoSet(0);
    EXPECT_EQ(qmcReplyMessage("/qmc-u-1", QMC_LIST, 0, pieces), ERROR) << "a queue that is not there";
    EXPECT_EQ(errnoGet(), ENOENT);
    // The bodies stay with the caller: pieces has been sent from twice by now, and the test still
    // has to delete it.
    cJSON_Delete(pieces);
    cJSON_Delete(tooLong);
    msgQClose(q);
    msgQUnlink(name.c_str());
}

/* Raw frames of every broken kind. After each the daemon answers a valid request on our queue, and
 * neither our queue, the daemon's own, nor any bystander queue receives anything else. */
TEST_F(Daemon, BrokenFramesAreDroppedOrRefusedAndServingGoesOn)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.startServing());
    std::string own = qmctest::ownReplyName();
    RawQueue mine(own, true);
    ASSERT_TRUE(mine.ok());
    // A second handle on the daemon's queue, through which frames go in unchecked by the client
    // library.
    RawQueue daemonQueue(QMC_DAEMON_QUEUE, false);
    ASSERT_TRUE(daemonQueue.ok());

    /* a process that is alive but holds no reply queue, and one that has ended */
    okaptest::ChildProcess idle, gone;
    ASSERT_TRUE(idle.run([] {
        pause();
        return 0;
    }));
    // The child must have ended and been waited for before its pid is used, so that the queue
    // named after it belongs to no running process.
    ASSERT_TRUE(gone.run([] { return 0; }));
    pid_t gonePid = gone.pid();
    ASSERT_TRUE(gone.wait(10));
    // The test creates these queues itself, so they exist under well-formed client names. A daemon
    // that checked just the name, or whether the queue opens, would write into them.
    RawQueue idleQueue("/qmc-u-" + std::to_string(idle.pid()), true, 4);
    RawQueue goneQueue("/qmc-u-" + std::to_string(gonePid), true, 4);
    RawQueue otherApp("/qmc-other", true, 4);
    ASSERT_TRUE(idleQueue.ok() && goneQueue.ok() && otherApp.ok());

    std::string unterminated(QMC_MSG_NAME_SIZE, 'n');
    // A frame with a bad size, length or reply name gets no answer. Once these are sound, a fault
    // in the text is reported to the sender as 22: a dataLen of 1, for example, cuts "{}" to "{",
    // which does not parse.
    struct Case {
        const char *what;
        std::vector<char> frame;
        int replyErrno; /* -1: no reply */
    } cases[] = {
        {"short frame", requestFrame(own, QMC_LIST, "{}", 100), -1},
        {"header only", requestFrame(own, QMC_LIST, "{}", QMC_MSG_HEADER_SIZE), -1},
        {"dataLen 1912", requestFrame(own, QMC_LIST, "{}", QMC_MSG_SIZE, 1912), -1},
        {"dataLen 2^32-1", requestFrame(own, QMC_LIST, "{}", QMC_MSG_SIZE, 0xffffffffLL), -1},
        {"dataLen beyond the bytes sent", requestFrame(own, QMC_LIST, "{}", QMC_MSG_HEADER_SIZE + 2, 3), -1},
        {"unterminated name", requestFrame(unterminated, QMC_LIST, "{}"), -1},
        {"reply to the daemon's queue", requestFrame(QMC_DAEMON_QUEUE, QMC_LIST, "{}"), -1},
        {"reply to another application", requestFrame("/qmc-other", QMC_LIST, "{}"), -1},
        {"reply to a process without that queue", requestFrame(idleQueue.name(), QMC_LIST, "{}"), -1},
        {"reply to a stale client queue", requestFrame(goneQueue.name(), QMC_LIST, "{}"), -1},
        {"unparsable JSON", requestFrame(own, QMC_LIST, "{\"containerId\":"), 22},
        {"text shorter than the JSON", requestFrame(own, QMC_LIST, "{}", QMC_MSG_SIZE, 1), 22},
        {"wrong member type", requestFrame(own, QMC_STATE, R"({"containerId":5})"), 22},
        {"unknown command", requestFrame(own, 42, "{}"), 0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(daemonQueue.send(c.frame)) << c.what;
        if (c.replyErrno >= 0) {
            std::vector<char> r = mine.receive(5);
            ASSERT_GE(r.size(), QMC_MSG_HEADER_SIZE) << c.what;
            // Takes the whole rest of the frame, so the comparison also fails on a terminator or
            // padding sent after the text.
            std::string text(r.data() + QMC_MSG_HEADER_SIZE, r.size() - QMC_MSG_HEADER_SIZE);
            EXPECT_EQ(text, R"({"errno":)" + std::to_string(c.replyErrno) + R"(,"body":[]})") << c.what;
        }
        // This request is queued behind the broken frame, so its answer shows that the frame has
        // been dealt with. A stray reply to that frame would arrive first and fail the cmdId
        // check, which saves waiting out a timeout to prove silence.
        ASSERT_TRUE(daemonQueue.send(requestFrame(own, QMC_ALIVE, "{}"))) << c.what;
        std::vector<char> alive = mine.receive(5);
        ASSERT_GE(alive.size(), QMC_MSG_HEADER_SIZE) << "no answer after: " << c.what;
        EXPECT_EQ(reinterpret_cast<const qmcMessage *>(alive.data())->cmdId, QMC_ALIVE) << c.what;
        EXPECT_EQ(mine.pending(), 0) << c.what;
    }
    EXPECT_EQ(daemonQueue.pending(), 0);
    // Nothing reads the bystander queues, so a frame written in any round would still be there and
    // one check at the end is enough.
    EXPECT_EQ(idleQueue.pending(), 0);
    EXPECT_EQ(goneQueue.pending(), 0);
    EXPECT_EQ(otherApp.pending(), 0);
}

} // namespace
