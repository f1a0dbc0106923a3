/* Message protocol over the in-memory channel, byte for byte: Hello and the channel states,
 * commands, replies, progress and not-recognised replies, events, flow control, tokens, raw
 * byte arrays after "ZeroCopy", malformed messages that close the channel with the error object,
 * reply handlers on close, redirect, broadcast groups and open-client bookkeeping. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel.h"
#include "channel_mem.h"
#include "errors.h"
#include "json.h"
#include "memory.h"
#include "protocol.h"
#include "test_service.h"
#include "wire_util.h"

using namespace wire_test;

namespace {

// Plays the peer of a single in-memory channel: a test feeds raw message bytes, then compares what
// the channel wrote and the state it is in. SetUp starts the channel, whose own Hello stays in the
// output until output() takes it; connect() discards it, feeds the peer's Hello and requires the
// connected state. Replies to commands sent by a test arrive at record_reply or throwing_reply,
// which note them in the ReplyLog given as argument. Close, refusal and reply effects are checked
// only after drain() has run, either directly or through feed().
std::string hello(const std::string & list) { return msg({"E", "Locator", "Hello", list}); }

// The log's address is the handler argument, so it must outlive the command: until the reply came
// or the closing channel called the handler. Entries of the two vectors correspond only while
// record_reply is the handler, as throwing_reply adds no body.
struct ReplyLog {
    std::vector<int> errors;
    std::vector<std::string> bodies;
};

// The input is read only when error is 0. The body keeps the zero bytes that end fields: after
// token 1, a reply with an empty error field and 42 is recorded as a zero, "42" and another zero.
void record_reply(TcfChannel * c, void * arg, int error) {
    ReplyLog * log = static_cast<ReplyLog *>(arg);
    log->errors.push_back(error);
    std::string body;
    if (error == 0) {
        for (;;) {
            int item = read_stream(&c->input);
            // Testing for the end of the stream too keeps the loop from running on when no end of
            // message comes.
            if (item == MARKER_EOM || item == MARKER_EOS) break;
            body.push_back((char)item);
        }
    }
    log->bodies.push_back(body);
}

// The error is recorded before the throw, so the call still counts although it ends in an
// exception.
void throwing_reply(TcfChannel *, void * arg, int error) {
    static_cast<ReplyLog *>(arg)->errors.push_back(error);
    throw_exception(ERR_UNSPECIFIED);
}

class ProtocolTest : public ::testing::Test {
protected:
    ProtocolContext * protocol = nullptr;
    MemChannel * mc = nullptr;
    // Obtained from mc, not created on its own; it is used for state checks while mc is used for
    // feeding and taking bytes.
    TcfChannel * ch = nullptr;

    void SetUp() override {
        init_framework();
        protocol = protocol_alloc();
        // The handlers are registered before the channel starts, because the Hello lists the
        // services known by then. Two commands of one service give the single entry "Test".
        add_command_handler(protocol, "Test", "echo", echo_handler);
        add_command_handler(protocol, "Test", "blob", blob_handler);
        mc = mem_channel_new(1);
        ch = mem_channel_of(mc);
        // The protocol must be in place before channel_start, which already sends the Hello.
        ch->protocol = protocol;
        // The test's own reference lets it go on reading ch->state after a message has closed the
        // channel.
        channel_ref(ch, "test");
        channel_start(ch);
    }

    void TearDown() override {
        // The reference is given back only if the channel still exists; drain() then lets the
        // resulting work finish before mc is disposed of.
        if (!mem_channel_deleted(mc)) channel_unref(ch, "test");
        drain();
        mem_channel_dispose(mc);
    }

    std::string output() { return take_output(mc); }

    // Returns everything written since the last output(), not just the answer to these bytes. A
    // test that compares the result exactly must therefore have taken the channel's first Hello
    // beforehand.
    std::string feed(const std::string & bytes) {
        mem_channel_feed(mc, bytes.data(), bytes.size());
        drain();
        return output();
    }

    // The assertion returns from this helper only; the calling test carries on after a failure
    // here.
    void connect(const std::string & services = "[\"Peer\"]") {
        output();
        feed(hello(services));
        ASSERT_EQ(ch->state, CHANNEL_CONNECTED);
    }
};

TEST_F(ProtocolTest, HelloAnnouncesServicesAndConnects) {
    EXPECT_EQ(ch->state, CHANNEL_HELLO_SENT);
    EXPECT_EQ(output(), hello("[\"Test\"]"));
    // The count is shared by all channels, so the tests compare it with an earlier value instead
    // of a fixed number.
    int before = open_client_count();
    EXPECT_EQ(feed(hello("[\"A\", \"B\"]")), "");
    EXPECT_EQ(ch->state, CHANNEL_CONNECTED);
    // Stops the test before the array is indexed with fewer than two entries.
    ASSERT_EQ(ch->remote_service_count, 2);
    EXPECT_STREQ(ch->remote_services[0], "A");
    EXPECT_STREQ(ch->remote_services[1], "B");
    EXPECT_EQ(ch->is_open, 1);
    EXPECT_EQ(open_client_count(), before + 1);
    notify_channel_opened(ch); /* a second open changes nothing */
    EXPECT_EQ(open_client_count(), before + 1);
}

// The command is refused by its token even though the handler exists, and the channel goes on
// waiting for the Hello.
TEST_F(ProtocolTest, CommandBeforeHelloIsAnsweredN) {
    output();
    EXPECT_EQ(feed(msg({"C", "7", "Test", "echo", "\"x\""})), msg({"N", "7"}));
    EXPECT_EQ(ch->state, CHANNEL_HELLO_SENT);
}

// An unknown command of a known service and an unknown service both get "N" and leave the channel
// connected. In the last case the blanks around the argument disappear, because the answer is
// written anew from the decoded string.
TEST_F(ProtocolTest, CommandsAreAnswered) {
    connect();
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {msg({"C", "1", "Test", "echo", "\"hi\""}), msg({"R", "1", "", "\"hi\""})},
        {msg({"C", "2", "Test", "nope", "1"}), msg({"N", "2"})},
        {msg({"C", "3", "Other", "echo"}), msg({"N", "3"})},
        {msg({"C", "4", "Test", "echo", " \"a\\u0001\" "}), msg({"R", "4", "", "\"a\\u0001\""})},
    };
    for (const Case & c : cases) EXPECT_EQ(feed(c.in), c.out);
    EXPECT_EQ(ch->state, CHANNEL_CONNECTED);
}

// All 50 commands arrive in one feed, so the answers must come out in the order of the input
// without any pause between messages.
TEST_F(ProtocolTest, PipelinedCommandsAreAnsweredInOrder) {
    connect();
    std::string in;
    std::string expect;
    for (int i = 0; i < 50; i++) {
        std::string t = std::to_string(i);
        in += msg({"C", t, "Test", "echo", "\"" + t + "\""});
        expect += msg({"R", t, "", "\"" + t + "\""});
    }
    EXPECT_EQ(feed(in), expect);
}

// On the wire the pair 03 00 stands for one data byte 03. The array (4) therefore holds 61 03 03
// 62 after decoding, which is "YQMDYg==" in base64; the length counts decoded bytes, not the six
// sent.
TEST_F(ProtocolTest, EscapeDecodingSplitAtEveryByte) {
    connect();
    /* A raw byte array whose bytes include the escape byte, then the end of message. */
    std::string body = std::string("(4)a") + std::string("\x03\x00\x03\x00", 4) + "b";
    std::string in = field("C") + field("9") + field("Test") + field("blob") + body +
                     std::string(1, '\0') + eom();
    std::string expect = msg({"R", "9", "", "\"YQMDYg==\""});
    // The bounds include 0 and the full size, where one of the two parts is empty.
    for (size_t cut = 0; cut <= in.size(); cut++) {
        mem_channel_feed(mc, in.data(), cut);
        // Draining here makes the reader meet the end of the first part before the rest exists, so
        // it has to resume even between the two bytes of an escape pair or inside a field.
        drain();
        mem_channel_feed(mc, in.data() + cut, in.size() - cut);
        drain();
        EXPECT_EQ(output(), expect) << "split at " << cut;
    }
}

// "YWJj" is base64 for abc. To a peer that listed "ZeroCopy" the reply carries the length and the
// bytes themselves, (3)abc, in place of a quoted base64 string.
TEST_F(ProtocolTest, ZeroCopyPeerGetsRawArrays) {
    connect("[\"ZeroCopy\",\"X\"]");
    EXPECT_EQ(ch->output.supports_zero_copy, 1);
    std::string reply = feed(msg({"C", "5", "Test", "blob", "\"YWJj\""}));
    EXPECT_EQ(reply, field("R") + field("5") + field("") + "(3)abc" + std::string(1, '\0') + eom());
}

TEST_F(ProtocolTest, HelloWithoutZeroCopySwitchesRawArraysOff) {
    // Set to 1 first, so the 0 checked below can only come from handling the Hello.
    ch->output.supports_zero_copy = 1;
    connect("[\"X\"]");
    EXPECT_EQ(ch->output.supports_zero_copy, 0);
}

TEST_F(ProtocolTest, MalformedMessagesCloseTheChannelWithTheErrorObject) {
    struct Case {
        std::string in;
        // Code expected in the error object; 0 stands for a close without an error, where the
        // object's field is empty.
        int code;
    } cases[] = {
        {msg({"CX", "1"}), 3},                                  /* type longer than one */
        {msg({"Z"}), 3},                                        /* unknown type */
        {msg({"C", "1", "Test", "echo", "\"\\x\""}), 2},        /* malformed argument */
        {msg({"C", "1", "Test", "echo", "[1"}), 3},             /* not a string */
        {msg({"C", "1", "Test", "echo", "\"x\" 1"}), 2},        /* read string, then a bad end */
        {msg({"C", "1", "Test", "blob", "\"AAAA\" 1"}), 2},     /* read array, then a bad end */
        {field("C") + field("1") + eom(), 3},                   /* field cut by the marker */
        {msg({"R", "77"}), 3},                                  /* unexpected token */
        {msg({"F", "12x"}), 3},                                 /* malformed flow control */
        {std::string("\x03\x05", 2), 0},                        /* invalid escape: end of stream */
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.in);
        // The previous case closed its channel, so each one gets a fresh fixture. The calls stay
        // paired: this TearDown matches the framework's SetUp, and the last SetUp here is matched
        // by the framework's TearDown.
        TearDown();
        SetUp();
        connect();
        std::string out = feed(c.in);
        EXPECT_EQ(ch->state, CHANNEL_DISCONNECTED);
        // Two bytes of end of stream, one zero and two bytes of end of message are the shortest
        // close. The assertion also keeps out.size() - 3 below from wrapping around.
        ASSERT_GE(out.size(), 5u);
        // Nothing may precede the end of stream: a handler that read its argument and then met a
        // bad end must not have started a reply.
        EXPECT_EQ(out.substr(0, 2), eos());
        EXPECT_EQ(out.substr(out.size() - 3), std::string(1, '\0') + eom());
        if (c.code == 0) {
            EXPECT_EQ(out, eos() + std::string(1, '\0') + eom());
        } else {
            std::string prefix = "{\"Code\":" + std::to_string(c.code);
            EXPECT_EQ(out.substr(2, prefix.size()), prefix) << out;
        }
    }
}

// The loop includes its upper bound, so the list has one entry more than
// PROTOCOL_MAX_HELLO_SERVICES. connect() is not usable here, as it requires the Hello to be
// accepted.
TEST_F(ProtocolTest, OverlongHelloListIsRefused) {
    output();
    std::string list = "[";
    for (int i = 0; i <= PROTOCOL_MAX_HELLO_SERVICES; i++) list += std::string(i ? "," : "") + "\"s\"";
    std::string out = feed(hello(list + "]"));
    EXPECT_EQ(ch->state, CHANNEL_DISCONNECTED);
    // Two bytes for the end of stream and nine for the start of the error object up to its code.
    EXPECT_EQ(out.substr(0, 2 + 9), eos() + "{\"Code\":4");
}

TEST_F(ProtocolTest, RepliesReachTheirHandlerOnce) {
    connect();
    ReplyLog log;
    // This writes the message only up to the command name; the caller adds the arguments and must
    // end the message with the marker. The first token of a fresh protocol is 1.
    channel_send_command(ch, "Peer", "get", record_reply, &log);
    json_write_string(&ch->output, "arg");
    write_stream(&ch->output, 0);
    write_stream(&ch->output, MARKER_EOM);
    EXPECT_EQ(output(), msg({"C", "1", "Peer", "get", "\"arg\""}));
    // A progress reply neither reaches this handler nor uses up the token, so the final reply
    // still finds its command.
    feed(msg({"P", "1", "half"}));
    EXPECT_TRUE(log.errors.empty());
    feed(msg({"R", "1", "", "42"}));
    ASSERT_EQ(log.errors, std::vector<int>{0});
    EXPECT_EQ(log.bodies[0], std::string(1, '\0') + "42" + std::string(1, '\0'));
    /* the same token again is unexpected now */
    std::string out = feed(msg({"R", "1", ""}));
    EXPECT_EQ(ch->state, CHANNEL_DISCONNECTED);
    EXPECT_EQ(log.errors.size(), 1u);
}

// Unlike a reply with an unknown token, "N" for a pending command is a normal outcome: the handler
// gets an error code and the channel stays connected.
TEST_F(ProtocolTest, NotRecognisedReplyGivesItsCode) {
    connect();
    ReplyLog log;
    channel_send_command(ch, "Peer", "x", record_reply, &log);
    write_stream(&ch->output, MARKER_EOM);
    feed(msg({"N", "1"}));
    EXPECT_EQ(log.errors, std::vector<int>{ERR_COMMAND_UNKNOWN});
    EXPECT_EQ(ch->state, CHANNEL_CONNECTED);
}

// The pending command has token 1, so "1x" must not be read as 1. 99999999999 is beyond the 32-bit
// range of tokens, and an empty token must not count as 0.
TEST_F(ProtocolTest, InvalidReplyTokensAreUnexpected) {
    for (std::string token : {"1x", "99999999999", ""}) {
        SCOPED_TRACE(token);
        TearDown();
        SetUp();
        connect();
        ReplyLog log;
        channel_send_command(ch, "Peer", "x", record_reply, &log);
        write_stream(&ch->output, MARKER_EOM);
        feed(msg({"R", token, ""}));
        EXPECT_EQ(ch->state, CHANNEL_DISCONNECTED);
        /* closing hands the still pending command its channel-closed code */
        EXPECT_EQ(log.errors, std::vector<int>{ERR_CHANNEL_CLOSED});
    }
}

// The first handler leaves by an exception, yet the second must still be called, and neither may
// be called twice.
TEST_F(ProtocolTest, ClosingCallsEveryPendingHandlerOnceEvenWhenOneThrows) {
    connect();
    ReplyLog first;
    ReplyLog second;
    channel_send_command(ch, "Peer", "a", throwing_reply, &first);
    write_stream(&ch->output, MARKER_EOM);
    channel_send_command(ch, "Peer", "b", record_reply, &second);
    write_stream(&ch->output, MARKER_EOM);
    channel_close(ch);
    drain();
    EXPECT_EQ(first.errors, std::vector<int>{ERR_CHANNEL_CLOSED});
    EXPECT_EQ(second.errors, std::vector<int>{ERR_CHANNEL_CLOSED});
}

// No accepted Hello means no peer to send to: the command is dropped and its handler is called
// later from the event loop. What the caller still writes up to the end marker is swallowed, after
// which the output works again, as the "N" at the end shows.
TEST_F(ProtocolTest, CommandsBeforeAcceptedHelloAreRefusedLater) {
    output();
    ReplyLog log;
    channel_send_command(ch, "Peer", "x", record_reply, &log);
    EXPECT_TRUE(log.errors.empty()); /* never from within the call */
    json_write_string(&ch->output, "dropped");
    write_stream(&ch->output, 0);
    write_stream(&ch->output, MARKER_EOM);
    drain();
    EXPECT_EQ(log.errors, std::vector<int>{ERR_CHANNEL_CLOSED});
    EXPECT_EQ(output(), ""); /* the arguments never reach the peer */
    EXPECT_EQ(feed(msg({"C", "1", "Test", "echo", "\"z\""})), msg({"N", "1"}));
}

// An empty list still connects the channel, but the service array is null, not an empty
// allocation, and commands are refused just as before the Hello.
TEST_F(ProtocolTest, EmptyHelloLeavesNoServicesAndRefusesCommands) {
    connect("[]");
    EXPECT_EQ(ch->remote_service_count, 0);
    EXPECT_EQ(ch->remote_services, nullptr);
    ReplyLog log;
    channel_send_command(ch, "Peer", "x", record_reply, &log);
    write_stream(&ch->output, MARKER_EOM);
    drain();
    EXPECT_EQ(log.errors, std::vector<int>{ERR_CHANNEL_CLOSED});
}

// Tokens are unsigned 32-bit numbers. The first command takes 4294967295 and the second wraps to
// 0. With the counter set back, the third finds both still pending and gets 1.
TEST_F(ProtocolTest, TokensSkipPendingOnesAndWrap) {
    connect();
    ReplyLog log;
    protocol->next_token = 4294967295u;
    channel_send_command(ch, "Peer", "a", record_reply, &log);
    write_stream(&ch->output, MARKER_EOM);
    channel_send_command(ch, "Peer", "b", record_reply, &log);
    write_stream(&ch->output, MARKER_EOM);
    protocol->next_token = 4294967295u;
    channel_send_command(ch, "Peer", "c", record_reply, &log);
    write_stream(&ch->output, MARKER_EOM);
    EXPECT_EQ(output(), msg({"C", "4294967295", "Peer", "a"}) + msg({"C", "0", "Peer", "b"}) +
                            msg({"C", "1", "Peer", "c"}));
    channel_close(ch);
    drain();
    EXPECT_EQ(log.errors, (std::vector<int>{ERR_CHANNEL_CLOSED, ERR_CHANNEL_CLOSED, ERR_CHANNEL_CLOSED}));
}

TEST_F(ProtocolTest, FlowControlSetsAClampedCongestion) {
    connect();
    struct Case {
        std::string in;
        int congestion;
    } cases[] = {
        {msg({"F", "-3"}), -3},
        {msg({"F", "10"}), 10},
        {field("F") + eom(), 0},
        {msg({"F", "99999999999999999999"}), CONGESTION_MAX},
        {msg({"F", "-99999999999999999999"}), CONGESTION_MIN},
    };
    for (const Case & c : cases) {
        // A value unlike the expected ones, so that a message without any effect would be noticed.
        // An empty field sets 0, and numbers too large to hold end at the nearest limit without
        // closing the channel.
        ch->congestion = 12345;
        feed(c.in);
        EXPECT_EQ(ch->congestion, c.congestion) << c.in;
        EXPECT_EQ(ch->state, CHANNEL_CONNECTED);
    }
}

// The cases share one channel, so their commands get tokens 1, 2 and 3, which the replies name
// literally; reordering the cases would break them. Only an empty error field completes the
// redirect; a refusal returns the channel to the connected state.
TEST_F(ProtocolTest, RedirectOutcomes) {
    connect();
    struct Case {
        std::string reply;
        int state;
        bool error;
    } cases[] = {
        {msg({"R", "1", ""}), CHANNEL_HELLO_SENT, false},
        {msg({"R", "2", "{\"Code\":7}"}), CHANNEL_CONNECTED, true},
        {msg({"N", "3"}), CHANNEL_CONNECTED, true},
    };
    for (const Case & c : cases) {
        // A completed redirect leaves the channel waiting for the new peer's Hello, which is fed
        // here before the next case.
        if (ch->state != CHANNEL_CONNECTED) feed(hello("[\"Peer\"]"));
        ASSERT_EQ(ch->state, CHANNEL_CONNECTED);
        ReplyLog log;
        send_redirect_by_id(ch, "peer-1", record_reply, &log);
        EXPECT_EQ(ch->state, CHANNEL_REDIRECT_SENT);
        std::string sent = output();
        EXPECT_NE(sent.find(field("redirect") + "\"peer-1\""), std::string::npos) << sent;
        feed(c.reply);
        EXPECT_EQ(ch->state, c.state) << c.reply;
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_EQ(log.errors[0] != 0, c.error);
    }
}

TEST_F(ProtocolTest, EventsGoToTheDefaultHandler) {
    connect();
    // Static, so the lambda can use it without a capture; it keeps its contents between runs and
    // is cleared for that reason.
    static std::vector<std::string> seen;
    seen.clear();
    set_default_message_handler(protocol, [](TcfChannel * c, char ** fields, int count) {
        std::string s;
        for (int i = 0; i < count; i++) s += std::string(fields[i]) + "|";
        seen.push_back(s);
        // The fields passed in do not include the arguments. The handler reads the rest, such as
        // the "1" of the first event, so the next message starts at its own first field.
        for (;;) {
            int item = read_stream(&c->input);
            if (item == MARKER_EOM || item == MARKER_EOS) break;
        }
    });
    feed(msg({"E", "Svc", "changed", "1"}));
    feed(hello("[\"late\"]")); /* a Hello after connecting is an ordinary event */
    // With a default handler set, an unknown command goes to it and is not answered with "N" on
    // the handler's behalf.
    feed(msg({"C", "8", "Svc", "unknown"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"E|Svc|changed|", "E|Locator|Hello|", "C|8|Svc|unknown|"}));
    EXPECT_EQ(ch->state, CHANNEL_CONNECTED);
}

/* Broadcast groups deliver only to members that are connected when the event is written. */
TEST_F(ProtocolTest, BroadcastReachesConnectedMembersOnly) {
    connect();
    MemChannel * other = mem_channel_new(1);
    TcfChannel * oc = mem_channel_of(other);
    oc->protocol = protocol_alloc();
    channel_start(oc); /* Hello sent, not yet connected */
    size_t n = 0;
    // Discards the second channel's own Hello, so that the later count of 0 bytes speaks for the
    // broadcast alone. The taken buffer belongs to the caller.
    loc_free(mem_channel_take_output(other, &n));

    BroadcastGroup * g = broadcast_group_new();
    channel_join_broadcast_group(ch, g);
    channel_join_broadcast_group(oc, g);
    write_field(&g->out, "E");
    write_field(&g->out, "Locator");
    write_field(&g->out, "peerAdded");
    write_stream(&g->out, MARKER_EOM);
    EXPECT_EQ(output(), msg({"E", "Locator", "peerAdded"}));
    char * other_out = mem_channel_take_output(other, &n);
    EXPECT_EQ(n, 0u);
    loc_free(other_out);

    BroadcastGroup * g2 = broadcast_group_new();
    // Joining another group moves the channel: it has one group at a time.
    channel_join_broadcast_group(oc, g2);
    EXPECT_EQ(oc->broadcast_group, g2);
    // Members are not counted: ch is still in the group, yet only the creator's reference remains.
    // Releasing it dissolves the group and clears the member's pointer without closing the
    // channel.
    EXPECT_EQ(g->refcount, 1);
    broadcast_group_release(g);
    EXPECT_EQ(ch->broadcast_group, nullptr);
    EXPECT_EQ(ch->state, CHANNEL_CONNECTED);
    broadcast_group_release(g2);
    EXPECT_EQ(oc->broadcast_group, nullptr);
    mem_channel_dispose(other);
}

// A close without an error has an empty field after the end of stream. It also detaches the
// protocol and lowers the open count once, however often the close is notified.
TEST_F(ProtocolTest, CloseSendsEndOfStreamAndReleasesOpenClient) {
    connect();
    int before = open_client_count();
    channel_close(ch);
    drain();
    EXPECT_EQ(output(), eos() + std::string(1, '\0') + eom());
    EXPECT_EQ(open_client_count(), before - 1);
    EXPECT_EQ(ch->protocol, nullptr);
    notify_channel_closed(ch); /* nothing more happens */
    EXPECT_EQ(open_client_count(), before - 1);
}

// The three fields lack an end of message. The partial command must be dropped without an "N", so
// the output holds just the closing sequence.
TEST_F(ProtocolTest, PeerEndOfStreamClosesWithoutDispatchingHalfMessages) {
    connect();
    feed(field("C") + field("1") + field("Test"));
    mem_channel_feed_eof(mc);
    drain();
    EXPECT_EQ(ch->state, CHANNEL_DISCONNECTED);
    EXPECT_EQ(output(), eos() + std::string(1, '\0') + eom());
}

} // namespace
