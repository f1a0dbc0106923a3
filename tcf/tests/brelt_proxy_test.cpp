// Black-box tests of the proxy: a front brelt started with -r passes every connection on to a
// second brelt; commands and replies pass with the "R" token rule, a Locator redirect moves the
// proxied connection to a third agent, and the traffic log records what passes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "brelt_fixture.h"
#include "okaptest/loopback_port.h"
#include "okaptest/process_usage.h"
#include "okaptest/temp_dir.h"
#include "okaptest/wait_for.h"
#include "trace.h"

using namespace brelt_test;

namespace {

std::string read_file(const std::string & path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Proxy : public ::testing::Test {
protected:
    void start(std::vector<std::string> front_args = {}) {
        ASSERT_TRUE(target.start_server());
        log_path = logs / "traffic.log";
        std::vector<std::string> args = {"-r", "TCP:127.0.0.1:" + std::to_string(target.port), "-L", log_path};
        args.insert(args.end(), front_args.begin(), front_args.end());
        ASSERT_TRUE(front.start_server(args));
        ASSERT_TRUE(client.connect_tcp(front.port));
        // With -r the front sends no Hello of its own: the target's services arrive instead.
        ASSERT_TRUE(client.hello("[\"ZeroCopy\",\"Memory\"]"));
        Message hello = client.read();
        ASSERT_EQ("Hello", hello.at(2));
        services = hello.at(3);
    }

    Message call(const std::string & token, const std::string & service, const std::string & name,
                 std::initializer_list<std::string> args = {}) {
        EXPECT_TRUE(client.command(token, service, name, args));
        return client.read_reply(token);
    }

    /* The traffic log once it holds every one of these pieces, or as it is when the wait's time is
     * up. The front writes it in order, so a piece for a later message also stands for what an
     * earlier one would have left. */
    std::string log_with(std::initializer_list<std::string> pieces) {
        std::string text;
        okaptest::waitFor([&] {
            text = read_file(log_path);
            for (const std::string & piece : pieces)
                if (text.find(piece) == std::string::npos) return false;
            return true;
        }, kWaitMs / 1000.0);
        return text;
    }

    okaptest::TempDir logs{"brelt-proxy"}; // outlives the processes that write into it
    Process target;
    Process front;
    Client client;
    std::string services;
    std::string log_path;
};

TEST_F(Proxy, CommandsPassWithTheirTokens) {
    start();
    EXPECT_NE(std::string::npos, services.find("\"Diagnostics\"")) << services;
    EXPECT_EQ(std::string::npos, services.find("ZeroCopy")) << services;
    Message m = call("7", "Diagnostics", "echo", {"\"abc\""});
    EXPECT_EQ((std::vector<std::string>{"R", "7", "\"abc\""}), m.parts);
    // The command leaves as sent by the client; the target answered token R7, which returns as 7.
    // What the target sends is logged by the scripting services' handler of target channels.
    std::string text = BRELT_WITH_SCRIPTING ? log_with({": 0: ---> C 7 Diagnostics echo \"abc\" <eom>",
                                                        ": PROXY: <--- R 7 \"abc\" <eom>"})
                                            : log_with({": 0: ---> C 7 Diagnostics echo \"abc\" <eom>"});
    EXPECT_NE(std::string::npos, text.find(": 0: ---> C 7 Diagnostics echo \"abc\" <eom>")) << text;
    if (BRELT_WITH_SCRIPTING) {
        EXPECT_NE(std::string::npos, text.find(": PROXY: <--- R 7 \"abc\" <eom>")) << text;
    }
}

TEST_F(Proxy, DefaultFiltersLeaveOutGetPeers) {
    start();
    Message m = call("1", "Locator", "getPeers");
    EXPECT_EQ("", m.at(2));
    m = call("2", "Locator", "sync");
    std::string text = log_with({"<--- R 2  <eom>"});
    EXPECT_EQ(std::string::npos, text.find("getPeers")) << text;
    EXPECT_NE(std::string::npos, text.find("---> C 2 Locator sync <eom>")) << text;
    EXPECT_NE(std::string::npos, text.find("<--- R 2  <eom>")) << text;
}

TEST_F(Proxy, UserFilterWinsOverDefaults) {
    start({"-f", "o,C,Locator,getAgentID", "-f", "t3,C,Diagnostics"});
    call("1", "Diagnostics", "echo", {"\"secret\""});
    call("2", "Locator", "getAgentID");
    call("3", "Locator", "sync"); // logged after what command 2 would have left
    std::string text = log_with({"---> C 3 Locator sync <eom>"});
    EXPECT_NE(std::string::npos, text.find("---> C 1 Diagnostics echo \"se...")) << text;
    EXPECT_EQ(std::string::npos, text.find("secret\"")) << text;
    EXPECT_EQ(std::string::npos, text.find("getAgentID")) << text;
}

TEST_F(Proxy, LongRepliesPassWholeWithTrafficLoggingOff) {
    // With the tcflog mode off, buffered runs go to the client (which accepts raw blocks) as
    // whole blocks instead of byte by byte.
    start({"-l", "0"});
    std::string text;
    for (int i = 0; i < 3000; i++) text += static_cast<char>('a' + i % 26);
    Message m = call("1", "Diagnostics", "echo", {"\"" + text + "\""});
    EXPECT_EQ("\"" + text + "\"", m.at(2));
    EXPECT_EQ("\"x\"", call("2", "Diagnostics", "echo", {"\"x\""}).at(2));
}

TEST_F(Proxy, ClosingTheTargetClosesTheClient) {
    start();
    EXPECT_EQ("\"x\"", call("1", "Diagnostics", "echo", {"\"x\""}).at(2));
    target.stop();
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(Proxy, RedirectMovesTheConnectionToAnotherAgent) {
    start();
    Process third;
    ASSERT_TRUE(third.start_server());
    std::string peer = "{\"TransportName\":\"TCP\",\"Host\":\"127.0.0.1\",\"Port\":\"" + std::to_string(third.port) + "\"}";
    Message m = call("5", "Locator", "redirect", {peer});
    EXPECT_EQ((std::vector<std::string>{"R", "5", ""}), m.parts);
    Message hello = client.read();
    EXPECT_EQ("Hello", hello.at(2));
    EXPECT_EQ("\"y\"", call("6", "Diagnostics", "echo", {"\"y\""}).at(2));
    std::string text = log_with({"0: C 5 Locator redirect {"});
    EXPECT_NE(std::string::npos, text.find("0: C 5 Locator redirect {")) << text;
}

TEST_F(Proxy, RedirectToUnknownPeerIsRefusedAndKeepsTheConnection) {
    start();
    Message m = call("5", "Locator", "redirect", {"\"no-such-peer\""});
    EXPECT_NE(std::string::npos, m.at(2).find("Unknown peer")) << m.at(2);
    EXPECT_EQ("\"z\"", call("6", "Diagnostics", "echo", {"\"z\""}).at(2));
}

/* A raw target agent on 127.0.0.1 that the test drives by hand. */
class FakeTarget {
public:
    FakeTarget() { listener_ = wire_test::loopback_listener(port); }
    ~FakeTarget() { close(listener_); }
    bool accept_into(Client & c) {
        pollfd p = {listener_, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) <= 0) return false;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        c.adopt(fd, -1);
        return fd >= 0;
    }
    int port = 0;

private:
    int listener_ = -1;
};

TEST(ProxyWire, TargetSeesPrefixedTokensAndNoZeroCopy) {
    FakeTarget fake;
    Process front;
    ASSERT_TRUE(front.start_server({"-r", "TCP:127.0.0.1:" + std::to_string(fake.port)}));
    Client client;
    ASSERT_TRUE(client.connect_tcp(front.port));
    ASSERT_TRUE(client.hello("[\"ZeroCopy\",\"Memory\"]"));
    Client target;
    ASSERT_TRUE(fake.accept_into(target));
    Message hello = target.read();
    EXPECT_EQ("Hello", hello.at(2));
    EXPECT_EQ("[\"Memory\"]", hello.at(3)) << "the client's ZeroCopy must not reach the target";
    ASSERT_TRUE(target.hello("[\"ZeroCopy\",\"Memory\"]"));
    Message back = client.read();
    EXPECT_EQ("Hello", back.at(2));
    EXPECT_EQ(std::string::npos, back.at(3).find("ZeroCopy")) << back.at(3);
    EXPECT_NE(std::string::npos, back.at(3).find("\"Memory\"")) << back.at(3);
    ASSERT_TRUE(client.command("7", "Memory", "get", {"\"ctx\""}));
    Message cmd = target.read();
    EXPECT_EQ((std::vector<std::string>{"C", "R7", "Memory", "get", "\"ctx\""}), cmd.parts);
    ASSERT_TRUE(target.send(fields({"R", "R7", "", "42"})));
    EXPECT_EQ((std::vector<std::string>{"R", "7", "", "42"}), client.read_reply("7").parts);
    // A reply whose token lacks the prefix is a protocol error on the target's channel, which
    // takes the client's channel down with it.
    ASSERT_TRUE(target.send(fields({"R", "8", ""})));
    EXPECT_TRUE(client.wait_closed());
}

TEST(ProxyWire, DefaultFiltersShapeTheTrafficLog) {
    FakeTarget fake;
    okaptest::TempDir logs("brelt-proxy");
    const std::string path = logs / "traffic.log";
    Process front;
    ASSERT_TRUE(front.start_server({"-r", "TCP:127.0.0.1:" + std::to_string(fake.port), "-L", path}));
    Client client, target;
    ASSERT_TRUE(client.connect_tcp(front.port));
    ASSERT_TRUE(client.hello());
    ASSERT_TRUE(fake.accept_into(target));
    target.read();
    ASSERT_TRUE(target.hello("[\"FileSystem\"]"));
    client.read();
    // read: the command in full, the first 10 items of its reply.
    ASSERT_TRUE(client.command("1", "FileSystem", "read", {"\"h\"", "0", "100"}));
    target.read();
    ASSERT_TRUE(target.send(fields({"R", "R1", "\"0123456789abcdef\"", "", "false"})));
    client.read_reply("1");
    // write: the first 10 items of the command, its reply left out.
    ASSERT_TRUE(client.command("2", "FileSystem", "write", {"\"h\"", "0", "\"ZZZZZZZZZZZZZZZZ\""}));
    target.read();
    ASSERT_TRUE(target.send(fields({"R", "R2", "", "WRITTEN"})));
    client.read_reply("2");
    // Peer-list events are left out; other events are logged.
    ASSERT_TRUE(target.send(fields({"E", "Locator", "peerHeartBeat", "\"p\""})));
    ASSERT_TRUE(target.send(fields({"E", "Locator", "peerRemoved", "\"p\""})));
    ASSERT_TRUE(target.send(fields({"E", "FileSystem", "changed", "\"EVENT\""})));
    client.read();
    client.read();
    client.read();
    std::string text = read_file(path);
    EXPECT_NE(std::string::npos, text.find("---> C 1 FileSystem read \"h\" 0 100 <eom>\n")) << text;
    EXPECT_NE(std::string::npos, text.find("<--- R 1 \"012345678...\n")) << text;
    EXPECT_NE(std::string::npos, text.find("---> C 2 FileSystem write \"h\" 0 \"ZZZ...\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("WRITTEN")) << text;
    EXPECT_EQ(std::string::npos, text.find("peer")) << text;
    EXPECT_NE(std::string::npos, text.find("<--- E FileSystem changed \"EVENT\" <eom>")) << text;
}

/* Waits until the process holds at most `count` descriptors, within the fixture's limit; returns
 * the last number seen. */
int settled_fds(pid_t pid, int count) {
    auto settled = [count](const okaptest::ProcessUsage & u) { return u.fds <= count; };
    return okaptest::waitForUsage(pid, settled, kWaitMs / 1000.0).fds;
}

size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

/* Clients that ask the proxied target for a redirect and then leave: whatever the target answers
 * (success, an error report, an error field that cannot be read), each client gets its reply, the
 * target connection ends with the client, and brelt is back at its descriptors with every channel
 * it started deleted. */
TEST(ProxyRedirect, ClientsThatLeaveAfterARedirectLeaveNothingBehind) {
    const struct {
        const char * name;
        std::string error_field; /* what the target answers */
        std::string reply_error; /* what the client's reply says */
    } cases[] = {
        {"success", "", ""},
        {"error report", "{\"Code\":1,\"Format\":\"refused\"}", "refused"},
        {"broken error field", "{\"Code\":", "\"Code\":2"},
    };
    constexpr int kClients = 10;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        FakeTarget fake;
        okaptest::TempDir logs("brelt-proxy");
        const std::string path = logs / "traffic.log";
        Process front;
        ASSERT_TRUE(front.start_server({"-r", "TCP:127.0.0.1:" + std::to_string(fake.port), "-L", path, "-l",
                                        std::to_string(LOG_PROTOCOL)}));
        const int before = okaptest::settledUsage(front.pid()).fds; // once start-up is done
        for (int i = 0; i < kClients; i++) {
            Client client, target;
            ASSERT_TRUE(client.connect_tcp(front.port));
            ASSERT_TRUE(client.hello());
            ASSERT_TRUE(fake.accept_into(target));
            ASSERT_EQ("Hello", target.read().at(2));
            ASSERT_TRUE(target.hello("[\"Locator\"]"));
            ASSERT_EQ("Hello", client.read().at(2));
            ASSERT_TRUE(client.command("1", "Locator", "redirect", {"\"elsewhere\""}));
            Message cmd = target.read();
            ASSERT_EQ((std::vector<std::string>{"C", cmd.at(1), "Locator", "redirect", "\"elsewhere\""}), cmd.parts);
            ASSERT_TRUE(target.send(fields({"R", cmd.at(1), c.error_field})));
            Message reply = client.read_reply("1");
            ASSERT_TRUE(reply.ok) << i;
            if (c.reply_error.empty()) EXPECT_EQ("", reply.at(2)) << i;
            else EXPECT_NE(std::string::npos, reply.at(2).find(c.reply_error)) << reply.at(2);
            client.close_socket();
            EXPECT_TRUE(target.wait_closed()) << "the target connection outlived client " << i;
        }
        EXPECT_EQ(before, settled_fds(front.pid(), before));
        front.stop();
        std::string log = read_file(path);
        EXPECT_EQ(2u * kClients, count_of(log, "Starting channel")) << log.substr(0, 2000);
        EXPECT_EQ(2u * kClients, count_of(log, "Deleting channel"));
    }
}

TEST(ProxyConnect, UnreachableTargetClosesTheClient) {
    Process front;
    // Port 1 on loopback refuses connections.
    ASSERT_TRUE(front.start_server({"-r", "TCP:127.0.0.1:1"}));
    Client c;
    ASSERT_TRUE(c.connect_tcp(front.port));
    ASSERT_TRUE(c.hello());
    EXPECT_TRUE(c.wait_closed());
    front.signal(SIGTERM);
    EXPECT_EQ(0, front.wait_exit());
    EXPECT_NE(std::string::npos, read_all(front.err(), 1000).find("cannot connect to peer: TCP:127.0.0.1:1"));
}

TEST(ProxyConnect, ClientRedirectThroughLocatorOpensAProxy) {
    // A host name is resolved off the dispatch thread; the numeric form connects at once.
    for (const char * host : {"127.0.0.1", "localhost"}) {
        Process a, b;
        ASSERT_TRUE(a.start_server());
        ASSERT_TRUE(b.start_server());
        Client c;
        ASSERT_FALSE(open_session(c, a.port).empty());
        std::string peer = std::string("{\"Host\":\"") + host + "\",\"Port\":\"" + std::to_string(b.port) + "\"}";
        ASSERT_TRUE(c.command("1", "Locator", "redirect", {peer}));
        EXPECT_EQ((std::vector<std::string>{"R", "1", ""}), c.read_reply("1").parts) << host;
        EXPECT_EQ("Hello", c.read().at(2));
        ASSERT_TRUE(c.command("2", "Locator", "getAgentID"));
        Message m = c.read_reply("2");
        // The answer now comes from b: compare with b's own agent id.
        Client d;
        ASSERT_FALSE(open_session(d, b.port).empty());
        ASSERT_TRUE(d.command("1", "Locator", "getAgentID"));
        EXPECT_EQ(d.read_reply("1").at(3), m.at(3)) << host;
    }
}

TEST(ProxyConnect, ProxyPointedAtItsOwnAddressFailsTheClient) {
    // A free port, then a server that proxies every client to that same port.
    int port = okaptest::freeLoopbackPort();
    ASSERT_GT(port, 0);
    std::string own = "TCP:127.0.0.1:" + std::to_string(port);
    Process front;
    ASSERT_TRUE(front.start({"-s", own, "-r", own, "-S", "-L-", "-l0"}));
    std::string line;
    ASSERT_TRUE(read_line(front.out(), line));
    for (int round = 0; round < 3; round++) {
        Client c;
        ASSERT_TRUE(c.connect_tcp(port)) << round;
        ASSERT_TRUE(c.hello());
        EXPECT_TRUE(c.wait_closed()) << round;
    }
    // The loop was cut at its first turn: once the front's threads and descriptors hold still, no
    // pile of connections and threads remains.
    EXPECT_LT(okaptest::settledUsage(front.pid(), kWaitMs / 1000.0).threads, 20);
    front.signal(SIGTERM);
    EXPECT_EQ(0, front.wait_exit());
    EXPECT_NE(std::string::npos, read_all(front.err(), 1000).find("proxy loop"));
}

} // namespace
