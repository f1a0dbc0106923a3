// Black-box tests of the named-pipe transport (abstract Unix-domain sockets): the hand-over of a
// private name, the TCF exchange over the pair of connections, clients that stall or squat, and
// a Locator redirect to the server's own pipe.
#include <gtest/gtest.h>

#include "brelt_fixture.h"

using namespace brelt_test;

namespace {

int connect_abstract(const std::string & name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Reads the private name the server announces; "" when the connection ends first. */
std::string read_name(int fd) {
    std::string name;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) <= 0) return "";
        char c;
        if (read(fd, &c, 1) != 1) return "";
        if (c == 0) return name;
        name += c;
    }
}

bool connect_pipe(Client & c, const std::string & name) {
    int wk = connect_abstract(name);
    if (wk < 0) return false;
    std::string priv = read_name(wk);
    int pf = priv.empty() ? -1 : connect_abstract(priv);
    if (pf < 0) {
        close(wk);
        return false;
    }
    c.adopt(wk, pf);
    return true;
}

class Pipes : public ::testing::Test {
protected:
    void SetUp() override {
        name = "//./pipe/brelt-test-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(server.start({"-S", "-s", "PIPE:;PipeName=" + name, "-s", "TCP:127.0.0.1:0"}));
        ASSERT_TRUE(read_line(server.out(), props));
    }

    bool session(Client & c) {
        if (!connect_pipe(c, name)) return false;
        Message m = c.read();
        if (m.at(2) != "Hello") return false;
        return c.hello();
    }

    Process server;
    std::string name;
    std::string props;
};

TEST_F(Pipes, ServerPropertiesNameThePipe) {
    EXPECT_NE(std::string::npos, props.find("\"TransportName\":\"PIPE\"")) << props;
    EXPECT_NE(std::string::npos, props.find("\"PipeName\":\"" + name + "\"")) << props;
}

TEST_F(Pipes, CommandsOverThePipe) {
    Client c;
    ASSERT_TRUE(session(c));
    ASSERT_TRUE(c.command("1", "Diagnostics", "echo", {"\"p\\u0003ipe\""}));
    EXPECT_EQ("\"p\\u0003ipe\"", c.read_reply("1").at(2));
    ASSERT_TRUE(c.command("2", "Locator", "getPeers"));
    std::string peers = c.read_reply("2").at(3);
    std::string id = "PIPE:" + name.substr(strlen("//./pipe/"));
    EXPECT_NE(std::string::npos, peers.find("\"ID\":\"" + id + "\"")) << peers;
}

TEST_F(Pipes, PipelinedCommandsInOrder) {
    Client c;
    ASSERT_TRUE(session(c));
    std::string burst;
    for (int i = 0; i < 1000; i++) {
        burst += frame(fields({"C", std::to_string(i), "Diagnostics", "echoINT", "0", std::to_string(i)}));
    }
    ASSERT_TRUE(c.send_raw(burst));
    for (int i = 0; i < 1000; i++) {
        Message m = c.read();
        ASSERT_TRUE(m.ok);
        ASSERT_EQ(std::to_string(i), m.at(1));
        ASSERT_EQ(std::to_string(i), m.at(2));
    }
}

TEST_F(Pipes, MalformedMessageEndsWithTheErrorAfterEndOfStream) {
    Client c;
    ASSERT_TRUE(session(c));
    ASSERT_TRUE(c.send(fields({"CX", "1"})));
    Message m = c.read();
    EXPECT_TRUE(m.eos);
    m = c.read();
    EXPECT_NE(std::string::npos, m.at(0).find("\"Code\":3")) << m.at(0);
    EXPECT_TRUE(c.wait_closed());
}

TEST_F(Pipes, SilentClientDoesNotStallOthers) {
    int silent = connect_abstract(name);
    ASSERT_GE(silent, 0);
    // It never opens its private name; other clients, on both transports, are served at once.
    Client c;
    ASSERT_TRUE(session(c));
    ASSERT_TRUE(c.command("1", "Locator", "sync"));
    EXPECT_EQ("", c.read_reply("1", 3000).at(2));
    close(silent);
}

TEST_F(Pipes, SquattedPrivateNameIsNotHandedOut) {
    // Someone holds the next private name before the server makes it: that client's hand-over
    // fails and it is never told the squatter's name; the next client gets a fresh name.
    int sq = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string taken = name + "-0";
    memcpy(a.sun_path + 1, taken.data(), taken.size());
    ASSERT_EQ(0, bind(sq, reinterpret_cast<sockaddr *>(&a),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + taken.size())));
    ASSERT_EQ(0, listen(sq, 1));
    int first = connect_abstract(name);
    ASSERT_GE(first, 0);
    EXPECT_EQ("", read_name(first));
    close(first);
    Client c;
    ASSERT_TRUE(session(c));
    close(sq);
}

TEST_F(Pipes, RedirectToOwnPipePeerDoesNotDeadlock) {
    // The server connects to its own pipe: the hand-over and the connect must not wait on
    // each other on the dispatch thread.
    Client c;
    ASSERT_TRUE(session(c));
    std::string id = "PIPE:" + name.substr(strlen("//./pipe/"));
    ASSERT_TRUE(c.command("1", "Locator", "redirect", {"\"" + id + "\""}));
    Message m = c.read_reply("1");
    EXPECT_EQ((std::vector<std::string>{"R", "1", ""}), m.parts);
    EXPECT_EQ("Hello", c.read().at(2));
    ASSERT_TRUE(c.command("2", "Diagnostics", "echo", {"\"loop\""}));
    EXPECT_EQ("\"loop\"", c.read_reply("2").at(2));
}

TEST_F(Pipes, ByteArraysGoRawToAPeerThatAcceptsRawBlocks) {
    Client c;
    ASSERT_TRUE(connect_pipe(c, name));
    ASSERT_EQ("Hello", c.read().at(2));
    ASSERT_TRUE(c.hello("[\"ZeroCopy\"]"));
    ASSERT_TRUE(c.command("1", "Diagnostics", "createTestStreams", {"1000", "1000"}));
    Message r = c.read_reply("1");
    std::string in = r.at(3), out = r.at(4);
    for (const std::string & id : {in, out}) {
        ASSERT_TRUE(c.command("c", "Streams", "connect", {id}));
        ASSERT_EQ("", c.read_reply("c").at(2));
    }
    // Bytes without 0 (the test client splits arguments there), the escape byte 3 included.
    std::string data;
    for (int i = 0; i < 600; i++) data += static_cast<char>(i % 7 == 0 ? 3 : 'A' + i % 26);
    std::string raw = "(" + std::to_string(data.size()) + ")" + data;
    ASSERT_TRUE(c.send(fields({"C", "w", "Streams", "write", in, std::to_string(data.size())}).append(raw).append(1, '\0')));
    ASSERT_TRUE(c.command("e", "Streams", "eos", {in}));
    std::string got;
    bool eos = false;
    for (int i = 0; i < 50 && !eos; i++) {
        std::string token = "r" + std::to_string(i);
        ASSERT_TRUE(c.command(token, "Streams", "read", {out, "1000"}));
        Message m = c.read_reply(token);
        ASSERT_TRUE(m.ok);
        std::string arr = m.at(2);
        if (arr != "null") {
            size_t close = arr.find(')');
            ASSERT_EQ('(', arr[0]) << arr.substr(0, 20);
            ASSERT_NE(std::string::npos, close);
            EXPECT_EQ(std::stoul(arr.substr(1, close - 1)), arr.size() - close - 1);
            got += arr.substr(close + 1);
        }
        eos = m.at(5) == "true";
    }
    EXPECT_TRUE(eos);
    EXPECT_EQ(data, got);
}

TEST(PipeConnect, MissingPipeIsAConnectError) {
    Process p;
    ASSERT_TRUE(p.start_server());
    Client c;
    ASSERT_FALSE(open_session(c, p.port).empty());
    ASSERT_TRUE(c.command("1", "Locator", "redirect", {"{\"TransportName\":\"PIPE\",\"PipeName\":\"//./pipe/none-" + std::to_string(getpid()) + "\"}"}));
    Message m = c.read_reply("1");
    EXPECT_NE(std::string::npos, m.at(2).find("\"AltCode\":10061")) << m.at(2);
    ASSERT_TRUE(c.command("2", "Locator", "sync"));
    EXPECT_EQ("", c.read_reply("2").at(2));
}

} // namespace
