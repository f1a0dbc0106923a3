// Black-box tests of the services of a running brelt: Hello, Locator, Diagnostics and Streams,
// driven over a raw TCP socket on 127.0.0.1.
#include <gtest/gtest.h>

#include "brelt_fixture.h"
#include "okaptest/wait_for.h"

using namespace brelt_test;

namespace {

// Runs each test against its own server process and one client that has already exchanged Hello,
// and checks the raw parts of the replies. Most tests send one command at a time through call,
// which numbers its tokens from last_token. Tests that need several commands outstanding, or that
// expect events or a closed connection, use client directly with tokens of their own and read the
// messages in the order they must arrive. A test that ends the connection has to do so as its last
// step, since the client is not reconnected.
class Services : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start_server());
        hello = open_session(client, server.port);
        ASSERT_FALSE(hello.empty());
    }

    // Sends one command and waits for the reply with its token. The counter is incremented first,
    // so the first call of a test has token "1", which tests comparing whole replies rely on. A
    // command whose reply depends on a later command must not go through here, because that later
    // command would never be sent. The send is checked with EXPECT_TRUE because ASSERT_TRUE cannot
    // be used in a function that returns a value.
    Message call(const std::string & service, const std::string & name,
                 std::initializer_list<std::string> args = {}) {
        std::string token = std::to_string(++last_token);
        EXPECT_TRUE(client.command(token, service, name, args));
        return client.read_reply(token);
    }

    // Members are destroyed in reverse order, so the client goes before the server it is connected
    // to.
    Process server;
    Client client;
    std::string hello;
    int last_token = 0;
};

TEST_F(Services, HelloListsServicesInRegistrationOrderNewestFirst) {
    // The list is newest first, so the optional service, when built in, stands before the three
    // others.
    std::string added = BRELT_WITH_SCRIPTING ? "\"ZEDIRavuro\"," : "";
    EXPECT_EQ("[" + added + "\"Diagnostics\",\"Streams\",\"Locator\"]", hello);
}

TEST_F(Services, LocatorCommands) {
    Message m = call("Locator", "sync");
    EXPECT_EQ((std::vector<std::string>{"R", "1", ""}), m.parts);
    m = call("Locator", "getAgentID");
    ASSERT_EQ(4u, m.parts.size());
    EXPECT_EQ("", m.at(2));
    // 36 characters of UUID text plus the two quotes.
    EXPECT_EQ(38u, m.at(3).size()) << m.at(3); // a quoted UUID
    m = call("Locator", "getPeers");
    EXPECT_EQ("", m.at(2));
    std::string port = "\"Port\":\"" + std::to_string(server.port) + "\"";
    EXPECT_NE(std::string::npos, m.at(3).find(port)) << m.at(3);
    // ID and Flags are matched as one string, so this also fixes their order in the peer object.
    EXPECT_NE(std::string::npos, m.at(3).find("\"ID\":\"TCP:127.0.0.1:" + std::to_string(server.port) + "\",\"Flags\":5"))
        << m.at(3);
    EXPECT_NE(std::string::npos, m.at(3).find("\"ValueAdd\":\"1\"")) << m.at(3);
}

TEST_F(Services, RedirectToUnknownPeerKeepsTheChannel) {
    Message m = call("Locator", "redirect", {"\"no-such-peer\""});
    ASSERT_EQ(3u, m.parts.size());
    EXPECT_NE(std::string::npos, m.at(2).find("\"Code\":7")) << m.at(2);
    EXPECT_NE(std::string::npos, m.at(2).find("Unknown peer")) << m.at(2);
    // A reply on the same connection shows that the failed redirect did not close the channel.
    EXPECT_EQ("", call("Locator", "sync").at(2));
}

/* The server republishes its own address every 15 seconds; an unchanged address reaches the
 * connected client as a heartbeat of that peer, not as a change or a new peer. The wait is
 * only a bound: the refresh timer decides when the event comes. */
TEST_F(Services, AddressRefreshReachesClientsAsHeartBeat) {
    const std::string id = "\"TCP:127.0.0.1:" + std::to_string(server.port) + "\"";
    // Messages about anything else are skipped, and each read starts a new 60 s limit, four
    // refresh periods. The first event that names the server's own address decides the test:
    // another event name there fails the comparison and is not skipped.
    for (;;) {
        Message m = client.read(60000);
        ASSERT_TRUE(m.ok && !m.eos) << "no peer event before the time limit";
        if (m.at(0) != "E" || m.at(1) != "Locator" || m.at(3) != id) continue;
        EXPECT_EQ((std::vector<std::string>{"E", "Locator", "peerHeartBeat", id}), m.parts);
        break;
    }
    EXPECT_EQ("", call("Locator", "sync").at(2));
}

struct EchoCase {
    const char * command;
    std::vector<std::string> args;
    std::vector<std::string> reply; // after "R" and the token
};

TEST_F(Services, DiagnosticsEchoes) {
    const EchoCase cases[] = {
        {"echo", {"\"abc\""}, {"\"abc\""}},
        {"echo", {"\"a\\u0000b\""}, {"\"a\\u0000b\""}},
        {"echo", {"\"\\u0001\\n\\u0003\""}, {"\"\\u0001\\n\\u0003\""}},
        {"echo", {"\"\x03x\""}, {"\"\\u0003x\""}},
        {"echoFP", {"1.5"}, {"15E-1"}},
        {"echoFP", {"1e999"}, {"null"}},
        {"echoINT", {"3", "18446744073709551615"}, {"18446744073709551615"}},
        {"echoINT", {"0", "-5"}, {"-5"}},
        {"echoINT", {"7", ""}, {""}},
        {"echoERR", {""}, {"", "\"Success\""}},
        {"getTestList", {}, {"", "[]"}},
    };
    for (const EchoCase & c : cases) {
        // The message is built by hand because call takes an initializer list, which a vector
        // cannot become. The token still comes from the shared counter.
        std::string token = std::to_string(++last_token);
        std::string body = fields({"C", token, "Diagnostics", c.command});
        // Each argument ends with a zero byte, appended as a one-character string since the
        // literal "\0" would append nothing. An empty argument is thus a lone zero byte, which
        // differs from having no argument.
        for (const std::string & a : c.args) body += a + std::string(1, '\0');
        ASSERT_TRUE(client.send(body));
        Message m = client.read_reply(token);
        std::vector<std::string> want = {"R", token};
        want.insert(want.end(), c.reply.begin(), c.reply.end());
        EXPECT_EQ(want, m.parts) << c.command;
    }
}

TEST_F(Services, EchoOfLongStringsAndNull) {
    // 4095 characters is the longest string accepted here; the same text with one more x is
    // refused below.
    std::string ok(4095, 'x');
    Message m = call("Diagnostics", "echo", {"\"" + ok + "\""});
    EXPECT_EQ("\"" + ok + "\"", m.at(2));
    // 4096 bytes: a JSON syntax error ends the connection with the error after end of stream.
    ASSERT_TRUE(client.command("99", "Diagnostics", "echo", {"\"" + ok + "x\""}));
    m = client.read();
    EXPECT_TRUE(m.eos);
    m = client.read();
    EXPECT_NE(std::string::npos, m.at(0).find("\"Code\":2")) << m.at(0);
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(Services, EchoErrCarriesTheErrorObject) {
    Message m = call("Diagnostics", "echoERR", {"{\"Code\":2,\"Format\":\"boom\"}"});
    ASSERT_EQ(4u, m.parts.size());
    // The reply holds the error object first and then its text, which is taken from Format.
    EXPECT_NE(std::string::npos, m.at(2).find("\"Code\":2")) << m.at(2);
    EXPECT_NE(std::string::npos, m.at(3).find("boom")) << m.at(3);
}

TEST_F(Services, TestCommandsAnswerWithErrors) {
    Message m = call("Diagnostics", "runTest", {"\"t\""});
    ASSERT_EQ(4u, m.parts.size());
    // Here the number is looked for in AltCode, while the two commands below report theirs in
    // Code.
    EXPECT_NE(std::string::npos, m.at(2).find("\"AltCode\":22")) << m.at(2);
    EXPECT_EQ("null", m.at(3));
    m = call("Diagnostics", "cancelTest", {"\"t\""});
    EXPECT_NE(std::string::npos, m.at(2).find("\"Code\":23")) << m.at(2);
    m = call("Diagnostics", "getSymbol", {"\"c\"", "\"s\""});
    EXPECT_NE(std::string::npos, m.at(2).find("\"Code\":23")) << m.at(2);
    EXPECT_EQ("null", m.at(3));
}

TEST_F(Services, CreateTestStreamsRefusesBadSizes) {
    // Each entry is an input size and an output size split at the blank, so "100 -1" gives "100"
    // and "-1". The cases cover a zero, a negative and a too large size, on either side.
    for (const char * sizes : {"0 100", "100 -1", "100 1000000000"}) {
        std::string a(sizes);
        std::string in = a.substr(0, a.find(' '));
        std::string out = a.substr(a.find(' ') + 1);
        Message m = call("Diagnostics", "createTestStreams", {in, out});
        // Even a refused command answers with all five parts: R, the token, the error and a null
        // for each stream.
        ASSERT_EQ(5u, m.parts.size()) << sizes;
        EXPECT_NE(std::string::npos, m.at(2).find("\"Code\":20")) << sizes << m.at(2);
        EXPECT_EQ("null", m.at(3));
        EXPECT_EQ("null", m.at(4));
    }
}

TEST_F(Services, TestStreamsCarryBytesAndEndOfStream) {
    Message m = call("Diagnostics", "createTestStreams", {"100", "100"});
    ASSERT_EQ(5u, m.parts.size());
    std::string in = m.at(3), out = m.at(4);
    ASSERT_EQ('"', in[0]);
    EXPECT_EQ("", call("Streams", "connect", {in}).at(2));
    EXPECT_EQ("", call("Streams", "connect", {out}).at(2));
    std::string data;
    // 250 bytes exceed both requested sizes together (100 + 100), so the write needs the reads
    // below to finish. The values 0 to 249 include zero and control bytes.
    for (int i = 0; i < 250; i++) data += static_cast<char>(i);
    // Writes beyond the ring's room stay pending; read the output while they complete.
    ASSERT_TRUE(client.command("w1", "Streams", "write", {in, "250", "\"" + wire_test::base64(data) + "\""}));
    // Sent without waiting for the write's reply, so the end of stream is queued behind data that
    // is still pending.
    ASSERT_TRUE(client.command("w2", "Streams", "eos", {in}));
    std::string got;
    bool eos = false;
    bool w1 = false, w2 = false;
    // The bound makes a lost end of stream fail the test instead of looping forever.
    for (int i = 0; i < 100 && !eos; i++) {
        std::string token = "r" + std::to_string(i);
        ASSERT_TRUE(client.command(token, "Streams", "read", {out, "1000"}));
        // The replies to w1 and w2 may arrive before the reply to any read, so they are noted and
        // the loop goes on until this read's own reply comes.
        for (;;) {
            Message r = client.read();
            ASSERT_TRUE(r.ok);
            if (r.at(1) == "w1") { EXPECT_EQ("", r.at(2)); w1 = true; continue; }
            if (r.at(1) == "w2") { EXPECT_EQ("", r.at(2)); w2 = true; continue; }
            ASSERT_EQ(token, r.at(1));
            ASSERT_EQ(6u, r.parts.size());
            // The data part is null when a read brings no bytes.
            if (r.at(2) != "null") got += wire_test::unbase64(r.at(2));
            EXPECT_EQ("", r.at(3));
            EXPECT_EQ("0", r.at(4));
            eos = r.at(5) == "true";
            break;
        }
    }
    EXPECT_TRUE(eos);
    EXPECT_TRUE(w1);
    EXPECT_TRUE(w2);
    EXPECT_EQ(data, got);
    EXPECT_EQ("", call("Streams", "disconnect", {out}).at(2));
    EXPECT_EQ("", call("Diagnostics", "disposeTestStream", {in}).at(2));
    // The first dispose released the stream, so its name is no longer known the second time.
    EXPECT_NE(std::string::npos, call("Diagnostics", "disposeTestStream", {in}).at(2).find("\"Code\":16"));
}

TEST_F(Services, TestStreamsGoWithTheClientThatMadeThem) {
    std::string in, out;
    {
        Client maker;
        ASSERT_FALSE(open_session(maker, server.port).empty());
        ASSERT_TRUE(maker.command("1", "Diagnostics", "createTestStreams", {"10", "10"}));
        Message m = maker.read_reply("1");
        in = m.at(3);
        out = m.at(4);
        // The connect comes from the fixture's client, not from the maker, so it shows that
        // another client can reach the streams while the maker is connected.
        ASSERT_EQ("", call("Streams", "connect", {out}).at(2)) << "made streams are reachable";
    }
    // Once the maker has gone its streams are released: no new client can reach them.
    Message m;
    // The server handles the maker's departure in its own time, so the connect is retried for up
    // to 5 s. One that still succeeds is undone, so that the next try starts unconnected. It uses
    // the input stream because this client is still connected to the output stream. The last reply
    // stays in m for the check below.
    okaptest::waitFor([&] {
        m = call("Streams", "connect", {in});
        if (!m.at(2).empty()) return true;
        call("Streams", "disconnect", {in});
        return false;
    }, 5);
    EXPECT_NE(std::string::npos, m.at(2).find("\"Code\":16")) << m.at(2);
}

TEST_F(Services, StreamsErrors) {
    EXPECT_EQ("", call("Streams", "subscribe", {"\"Diagnostics\""}).at(2));
    EXPECT_NE(std::string::npos, call("Streams", "subscribe", {"\"Diagnostics\""}).at(2).find("Already subscribed"));
    // A subscriber hears of new streams and is connected to them at once.
    ASSERT_TRUE(client.command("c", "Diagnostics", "createTestStreams", {"10", "10"}));
    // The two events are read before the reply, in this order, because the server announces the
    // streams before it answers the command that made them.
    Message e1 = client.read(), e2 = client.read(), r = client.read_reply("c");
    EXPECT_EQ("created", e1.at(2));
    EXPECT_EQ("created", e2.at(2));
    EXPECT_EQ("", r.at(2));
    std::string in = r.at(3), out = r.at(4);
    // Reading the write end and writing the read end are unsupported.
    Message m = call("Streams", "read", {in, "10"});
    // A read reply carries its data before its error, so the error is part 3 here and part 2 in
    // the replies to write, connect and eos.
    EXPECT_EQ("null", m.at(2));
    EXPECT_NE(std::string::npos, m.at(3).find("\"Code\":23"));
    EXPECT_NE(std::string::npos, call("Streams", "write", {out, "1", "\"QQ==\""}).at(2).find("\"Code\":23"));
    // Size and data must agree; a negative size is refused.
    EXPECT_NE(std::string::npos, call("Streams", "write", {in, "10", "\"QUJD\""}).at(2).find("\"Code\":15"));
    EXPECT_NE(std::string::npos, call("Streams", "write", {in, "-1", "\"QUJD\""}).at(2).find("\"Code\":15"));
    EXPECT_NE(std::string::npos, call("Streams", "read", {"\"PYQZVS99999\"", "1"}).at(3).find("No such stream"));
    EXPECT_NE(std::string::npos, call("Streams", "connect", {"\"PYQZVSx\""}).at(2).find("\"Code\":16"));
    EXPECT_EQ("", call("Streams", "eos", {in}).at(2));
    // The end of a stream can be set only once; the second attempt fails.
    EXPECT_NE(std::string::npos, call("Streams", "eos", {in}).at(2).find("\"Code\":9"));
    EXPECT_EQ("", call("Streams", "unsubscribe", {"\"Diagnostics\""}).at(2));
    EXPECT_NE(std::string::npos, call("Streams", "unsubscribe", {"\"Diagnostics\""}).at(2).find("\"Code\":16"));
}

TEST_F(Services, PendingReadIsCanceledWhenTheClientDisconnects) {
    Message r = call("Diagnostics", "createTestStreams", {"10", "10"});
    std::string out = r.at(4);
    EXPECT_EQ("", call("Streams", "connect", {out}).at(2));
    // Nothing was written to the stream, so this read stays pending and is answered only because
    // of the disconnect. Both commands are therefore sent before anything is read.
    ASSERT_TRUE(client.command("p", "Streams", "read", {out, "5"}));
    ASSERT_TRUE(client.command("d", "Streams", "disconnect", {out}));
    // Plain reads fix the order: the disposed event, then the canceled read with end of stream set
    // to true, and last the reply to the disconnect.
    Message e = client.read();
    EXPECT_EQ("disposed", e.at(2));
    Message p = client.read();
    EXPECT_EQ("p", p.at(1));
    EXPECT_NE(std::string::npos, p.at(3).find("\"Code\":6"));
    EXPECT_EQ("true", p.at(5));
    EXPECT_EQ("", client.read_reply("d").at(2));
}

TEST_F(Services, ProtocolErrorsAndUnknownCommands) {
    Message m = call("NoSuch", "thing");
    // An N reply carries only the token, both for an unknown service and for an unknown command of
    // a known one.
    EXPECT_EQ((std::vector<std::string>{"N", "1"}), m.parts);
    m = call("Diagnostics", "noSuchCommand");
    EXPECT_EQ((std::vector<std::string>{"N", "2"}), m.parts);
    // A malformed message: end of stream, the error object, then the connection closes.
    ASSERT_TRUE(client.command("3", "Diagnostics", "echoINT", {"x", "1"}));
    m = client.read();
    EXPECT_TRUE(m.eos);
    m = client.read();
    EXPECT_NE(std::string::npos, m.at(0).find("\"Code\":2")) << m.at(0);
    EXPECT_TRUE(client.wait_closed());
}

// Does without the fixture, whose client has already sent its Hello. The command is a valid one,
// yet it is answered like an unknown one.
TEST(ServicesSession, CommandBeforeHelloIsNotServed) {
    Process server;
    ASSERT_TRUE(server.start_server());
    Client c;
    ASSERT_TRUE(c.connect_tcp(server.port));
    ASSERT_TRUE(c.command("1", "Locator", "sync"));
    Message m = c.read_reply("1");
    EXPECT_EQ((std::vector<std::string>{"N", "1"}), m.parts);
}

TEST_F(Services, PipelinedCommandsAreAnsweredInOrder) {
    /* Built by appending: g++ 12 -O2 misreads "literal" + std::string as an overlapping copy. */
    auto quoted = [](int i) {
        std::string text(1, '"');
        text += std::to_string(i);
        text += '"';
        return text;
    };
    std::string burst;
    // The whole burst is sent before any reply is read. Tokens run from 0 to 999, and the plain
    // reads below compare each with its position, so a reply out of order fails at once.
    for (int i = 0; i < 1000; i++) {
        burst += frame(fields({"C", std::to_string(i), "Diagnostics", "echo", quoted(i)}));
    }
    ASSERT_TRUE(client.send_raw(burst));
    for (int i = 0; i < 1000; i++) {
        Message m = client.read();
        ASSERT_TRUE(m.ok);
        ASSERT_EQ(std::to_string(i), m.at(1));
        ASSERT_EQ(quoted(i), m.at(2));
    }
}

} // namespace
