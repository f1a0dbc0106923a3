/* TCP transport over real sockets on 127.0.0.1: a server built from the framework exchanges
 * Hello with a raw-socket client, answers commands (also 1000 pipelined ones, in order), raw
 * blocks after "ZeroCopy", survives clients that vanish mid-message, keeps a congested peer's
 * delay to that peer, cuts off a peer that never reads, sets its socket options, and restarts on
 * the same port. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "channel_tcp.h"
#include "errors.h"
#include "json.h"
#include "memory.h"
#include "okaptest/loopback_port.h"
#include "okaptest/wait_for.h"
#include "peer_url.h"
#include "protocol.h"
#include "tcp_server.h"
#include "temp_log.h"
#include "test_service.h"
#include "trace.h"
#include "wire_util.h"

using namespace wire_test;

namespace {

/* Answers with 48 MB in 1 MB events: more than a peer may leave unread. */
void flood_handler(char * token, TcfChannel * c) {
    json_expect_char(&c->input, MARKER_EOM);
    std::string chunk(1 << 20, 'f');
    // The close check ends the loop early once the server has cut the peer off, so the handler
    // does not go on producing megabytes for a channel that is gone.
    for (int i = 0; i < 48 && !channel_is_closed(c); i++) {
        write_test_data_event(c, chunk);
    }
    write_error_reply(&c->output, token, 0);
}

/* Writes what the script whose index is the command's token does, then the end of message. */
std::vector<std::function<void(OutputStream *)>> output_scripts;

// The token doubles as an index, so a test must fill output_scripts before its client sends a
// command; an index past the end makes at() throw. No reply header is written here: the wire
// carries just what the script produced, followed by the end-of-message marker, which lets a test
// compare the bytes exactly.
void script_handler(char * token, TcfChannel * c) {
    json_expect_char(&c->input, MARKER_EOM);
    output_scripts.at((size_t)atoi(token))(&c->output);
    write_stream(&c->output, MARKER_EOM);
}

/* A blocking client on its own thread, decoding the framing itself. */
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = loopback_connect(port, false);
        ok_ = fd_ >= 0;
        // A receive that gets nothing for 10 seconds fails, which next() reports as -1. A missing
        // reply thus shows up as an empty message or short read instead of blocking the client
        // thread for good.
        timeval tv{10, 0};
        if (ok_) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~RawClient() { close_now(); }
    bool ok() const { return ok_; }
    // Can be called more than once: fd_ becomes -1 after the first close, so the destructor does
    // not close a descriptor number that may since belong to another socket.
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool send_all(const std::string & bytes) { return wire_test::send_all(fd_, bytes); }
    /* Next message as its fields (the end-of-message marker removed); empty on end of stream
     * or error. raw_blocks counts the raw blocks met. */
    std::vector<std::string> read_message() {
        // Starts with one empty field so that back() is valid from the first byte. A zero byte
        // ends a field by opening the next one, and 3 is the escape byte whose successor selects
        // the case below.
        std::vector<std::string> fields(1);
        for (;;) {
            int b = next();
            if (b < 0) return {};
            if (b != 3) {
                add(fields, (char)b);
                continue;
            }
            int code = next();
            if (code == 0) {
                // The pair 3 0 stands for a data byte 3.
                add(fields, 3);
            } else if (code == 1) {
                // The zero after the last field has already opened an empty one, which is dropped
                // here: "N", 0, "2", 0 gives {"N", "2", ""} and then {"N", "2"}. A last field with
                // no zero after it is kept.
                if (fields.back().empty()) fields.pop_back();
                return fields;
            } else if (code == 2) {
                eos_seen = true;
                add_eos(fields);
            } else if (code == 3) {
                int l1 = next();
                int l2 = next();
                if (l1 < 0 || l2 < 0) return {};
                // The low seven bits of the first byte plus 128 times the second. For example,
                // 0x83 0x00 gives 3, and 0xea 0x7f gives 106 + 127 * 128 = 16362.
                int n = (l1 & 0x7F) + 128 * l2;
                raw_blocks++;
                // Inside a raw block 3 is plain data, so these bytes bypass the escape handling
                // above. A zero still separates fields, because add() sees it either way.
                for (int i = 0; i < n; i++) {
                    int d = next();
                    if (d < 0) return {};
                    add(fields, (char)d);
                }
            } else {
                return {};
            }
        }
    }
    /* Exactly n bytes as they come off the wire; shorter on end of stream or error. */
    std::string read_bytes(size_t n) {
        // No framing is decoded here. It draws on the same buffer as read_message, so the two can
        // be mixed as long as the switch happens on a message boundary.
        std::string s;
        while (s.size() < n) {
            int b = next();
            if (b < 0) break;
            s.push_back((char)b);
        }
        return s;
    }
    bool eos_seen = false;
    int raw_blocks = 0;

private:
    static void add(std::vector<std::string> & fields, char c) {
        if (c == 0) fields.emplace_back();
        else fields.back().push_back(c);
    }
    static void add_eos(std::vector<std::string> & fields) { fields.back() += "<eos>"; }
    // Refills the buffer when it is used up. End of stream, error and timeout all come back as -1;
    // the cast to unsigned char keeps a data byte 0xFF (255) distinct from that.
    int next() {
        if (pos_ == len_) {
            ssize_t n = recv(fd_, buf_, sizeof(buf_), 0);
            if (n <= 0) return -1;
            len_ = (size_t)n;
            pos_ = 0;
        }
        return (unsigned char)buf_[pos_++];
    }
    int fd_ = -1;
    bool ok_ = false;
    char buf_[65536];
    size_t len_ = 0;
    size_t pos_ = 0;
};

// Gives the expected side of EXPECT_EQ a vector type, since a braced list cannot be passed to the
// macro directly.
std::vector<std::string> fields(std::initializer_list<std::string> f) { return f; }

class TcpTest : public ::testing::Test {
protected:
    ProtocolContext * protocol = nullptr;
    ChannelServer * server = nullptr;
    int port = 0;
    // Static because on_connection is handed to the server as a plain function pointer and has no
    // fixture object to reach. Each channel in it carries a "test" reference that TearDown gives
    // back.
    static std::vector<TcfChannel *> accepted;
    // Atomic because the close listener writes it while a client thread may be polling it.
    static std::atomic<int> closes;
    static void count_close(TcfChannel *) { closes++; }
    static std::string log_path;

    /* The log goes to a file for the whole suite, opened before any worker thread exists. */
    static void SetUpTestSuite() {
        // If a log is already open it is left alone and log_path stays empty, which the test that
        // counts log lines checks for first.
        if (log_file != nullptr) return;
        log_path = temp_log::open("tcf_tcp_test_log");
    }
    static void TearDownTestSuite() {
        temp_log::remove(log_path);
    }

    static void on_connection(ChannelServer * s, TcfChannel * c) {
        // The protocol and the test's own reference are set up before channel_start, so the
        // channel is complete when it begins to run. That reference keeps the channel readable
        // after it disconnects, which is how tests can check its final state.
        protocol_ref(s->protocol);
        c->protocol = s->protocol;
        accepted.push_back(c);
        channel_ref(c, "test");
        channel_start(c);
    }

    void SetUp() override {
        init_framework();
        tcp_channel_init();
        add_transport(&tcp_transport);
        // Fixtures are set up once per test but the listener stays registered, so it is added a
        // single time; otherwise one close would be counted several times in later tests.
        static bool listening = false;
        if (!listening) add_channel_close_listener(count_close);
        listening = true;
        accepted.clear();
        closes = 0;
        protocol = protocol_alloc();
        add_command_handler(protocol, "Test", "echo", echo_handler);
        add_command_handler(protocol, "Test", "blob", blob_handler);
        add_command_handler(protocol, "Test", "flood", flood_handler);
        add_command_handler(protocol, "Test", "script", script_handler);
        // Port 0 lets the kernel pick a free port. The real number is read back from the peer's
        // "Port" attribute, and the default "0" makes the check below fail if it is absent.
        server = start_server("TCP:127.0.0.1:0");
        ASSERT_NE(server, nullptr);
        port = atoi(peer_server_get_attr(server->peer, "Port", "0"));
        ASSERT_GT(port, 0);
    }

    ChannelServer * start_server(const char * url) {
        PeerServer * ps = parse_server_url(url);
        ChannelServer * s = server_create_for_transport(ps);
        // On failure no server refers to the peer description, so it is deleted here. Callers
        // still read errno after a null result to learn the reason.
        if (s == nullptr) {
            peer_server_delete(ps);
            return nullptr;
        }
        s->protocol = protocol;
        s->new_connection = on_connection;
        return s;
    }

    void TearDown() override {
        // The order matters: close the server and the channels, let queued work run, then drop the
        // test's references and wait until the channel list is empty. The protocol goes last,
        // after the channels that point to it. A test that has closed the server itself must have
        // set it to null.
        if (server != nullptr) server->close(server);
        close_all_channels_and_servers();
        drain();
        for (TcfChannel * c : accepted) channel_unref(c, "test");
        accepted.clear();
        run_until([] { return channel_list_first() == nullptr; });
        drain();
        protocol_release(protocol);
    }

    /* Runs the dispatch loop while script runs on a client thread. */
    void with_client(std::function<void()> script, int timeout_ms = 20000) {
        // The client makes blocking calls, so it needs its own thread while this one runs the
        // dispatch loop that answers it. A failed ASSERT inside script returns just from script,
        // so done is still set and the loop ends without waiting for the timeout.
        std::atomic<bool> done{false};
        std::thread t([&] {
            script();
            done = true;
        });
        bool finished = run_until([&] { return done.load(); }, timeout_ms);
        // Joined even after a timeout, because the thread uses locals of this function and of the
        // test.
        t.join();
        EXPECT_TRUE(finished);
    }

    static std::string hello_bytes(const std::string & list) {
        return msg({"E", "Locator", "Hello", list});
    }
};
std::vector<TcfChannel *> TcpTest::accepted;
std::atomic<int> TcpTest::closes{0};
std::string TcpTest::log_path;

TEST_F(TcpTest, HelloExchangeAndAnswer) {
    with_client([&] {
        RawClient c(port);
        ASSERT_TRUE(c.ok());
        // The server sends its Hello without waiting for the client's. Its list holds "Test"
        // because SetUp registered handlers under that service.
        std::vector<std::string> h = c.read_message();
        EXPECT_EQ(h, fields({"E", "Locator", "Hello", "[\"Test\"]"}));
        c.send_all(hello_bytes("[\"Client\"]"));
        c.send_all(msg({"C", "1", "Test", "echo", "\"a\\u0003b\""}));
        EXPECT_EQ(c.read_message(), fields({"R", "1", "", "\"a\\u0003b\""}));
        // The service exists but has no such command, so the answer is "N" with the token instead
        // of "R".
        c.send_all(msg({"C", "2", "Test", "nothing"}));
        EXPECT_EQ(c.read_message(), fields({"N", "2"}));
    });
    ASSERT_EQ(accepted.size(), 1u);
    TcfChannel * ch = accepted[0];
    EXPECT_EQ(ch->incoming, 1);
    // Just the prefix is compared, since the client's own port differs from run to run.
    EXPECT_EQ(std::string(ch->peer_name).rfind("TCP:127.0.0.1:", 0), 0u) << ch->peer_name;
}

TEST_F(TcpTest, SocketOptions) {
    with_client([&] {
        RawClient c(port);
        c.read_message();
    });
    ASSERT_EQ(accepted.size(), 1u);
    // The "test" reference keeps the channel record available here although the client has
    // finished.
    int fd = tcp_channel_socket(tcp_channel_record(accepted[0]));
    int v = 0;
    socklen_t len = sizeof(v);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 1);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 1);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len);
    // Buffer sizes are checked as lower bounds, because Linux reports twice the size that was set.
    EXPECT_GE(v, TCP_SNDBUF_MIN);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len);
    EXPECT_GE(v, TCP_RCVBUF_MIN);
}

TEST_F(TcpTest, ThousandPipelinedCommandsInOrder) {
    with_client([&] {
        RawClient c(port);
        c.read_message();
        // The Hello and the thousand commands go out in one buffer before any reply is read. Each
        // command uses its token as its argument too, so a reply that is out of order or paired
        // with the wrong token fails at once.
        std::string all = hello_bytes("[\"Client\"]");
        for (int i = 0; i < 1000; i++) {
            std::string t = std::to_string(i);
            all += msg({"C", t, "Test", "echo", "\"" + t + "\""});
        }
        c.send_all(all);
        for (int i = 0; i < 1000; i++) {
            std::string t = std::to_string(i);
            std::vector<std::string> r = c.read_message();
            ASSERT_EQ(r, fields({"R", t, "", "\"" + t + "\""}));
        }
    });
}

TEST_F(TcpTest, ClientVanishingMidMessageDoesNotHurtTheServer) {
    with_client([&] {
        RawClient c(port);
        c.read_message();
        c.send_all(hello_bytes("[\"Client\"]"));
        // The argument's string has no closing quote and no end-of-message marker follows, so the
        // handler is still in the middle of its input when the stream ends.
        c.send_all(field("C") + field("1") + field("Test") + "\"half");
        c.close_now();
    });
    ASSERT_EQ(accepted.size(), 1u);
    // The client's exit does not mean the server has noticed, so the loop runs until the state
    // changes. The second client then shows that the server still accepts and answers.
    EXPECT_TRUE(run_until([] { return accepted[0]->state == CHANNEL_DISCONNECTED; }));
    with_client([&] {
        RawClient c(port);
        c.read_message();
        c.send_all(hello_bytes("[\"Client\"]"));
        c.send_all(msg({"C", "1", "Test", "echo", "\"still here\""}));
        EXPECT_EQ(c.read_message(), fields({"R", "1", "", "\"still here\""}));
    });
}

TEST_F(TcpTest, ZeroCopyPeerGetsRawBlocks) {
    with_client([&] {
        RawClient c(port);
        c.read_message();
        c.send_all(hello_bytes("[\"ZeroCopy\"]"));
        c.send_all(msg({"C", "1", "Test", "blob", "\"YQMDYg==\""}));
        std::vector<std::string> r = c.read_message();
        // The literal is split before "b" because "\x03b" would be read as a single hex escape.
        // The length 7 is the three characters of "(4)" plus four data bytes.
        EXPECT_EQ(r, fields({"R", "1", "", std::string("(4)a\x03\x03" "b", 7)}));
        EXPECT_GT(c.raw_blocks, 0);
    });
}

/* "ZeroCopy" counts from the moment it is read: a Hello that turns out malformed after it is
 * answered with a close whose framing already uses raw blocks. */
TEST_F(TcpTest, ZeroCopyTakesEffectBeforeTheRestOfTheHelloIsRead) {
    with_client([&] {
        RawClient c(port);
        c.read_message();
        // The comma after "ZeroCopy" is missing, so parsing fails right after that name has been
        // read.
        c.send_all(hello_bytes("[\"ZeroCopy\" 1]"));
        std::vector<std::string> r = c.read_message();
        ASSERT_EQ(r.size(), 1u);
        // The end-of-stream marker is decoded as "<eos>", so the closing message arrives as one
        // field that starts with it, followed by the error report.
        EXPECT_EQ(r[0].rfind("<eos>{\"Code\":2", 0), 0u) << r[0];
        EXPECT_EQ(c.raw_blocks, 1);
    });
}

/* Raw-block framing byte for byte, each case starting on a fresh 16 KB output buffer: a raw
 * block opens only while more than 32 bytes of room remain, but once open it takes every byte
 * of a block write (3 included) as long as there is room. */
TEST_F(TcpTest, RawBlockFramingOnTheWire) {
    // Both lengths leave 20 bytes of 16384. A block header takes 4 bytes and 'x' one, so 4 + 1 +
    // 16359 = 16364; with no block open, 16364 plain bytes reach the same point. As 20 is below
    // the limit of 32, a new block cannot open there.
    const std::string a16359(16359, 'a');
    const std::string a16364(16364, 'a');
    struct Case {
        const char * name;
        std::function<void(OutputStream *)> script;
        std::string wire;
    } cases[] = {
        {"byte 3 opens a block whose length is set at the marker",
         [](OutputStream * o) {
             o->write(o, 3);
             o->write_block(o, "ab", 2);
         },
         std::string("\x03\x03\x83\x00\x03" "ab\x03\x01", 9)},
        {"3 in a block write near the end of the room stays in the open block",
         [&](OutputStream * o) {
             o->write(o, 'x');
             o->write_block(o, a16359.data(), a16359.size());
             o->write_block(o, "\x03z", 2);
         },
         std::string("\x03\x03\xea\x7f", 4) + "x" + a16359 + "\x03z" + eom()},
        {"a written byte near the end of the room closes the block",
         [&](OutputStream * o) {
             o->write(o, 'x');
             o->write_block(o, a16359.data(), a16359.size());
             o->write(o, 'y');
         },
         std::string("\x03\x03\xe8\x7f", 4) + "x" + a16359 + "y" + eom()},
        {"a 3 written with too little room left is escaped",
         [&](OutputStream * o) {
             o->write_block(o, a16364.data(), a16364.size());
             o->write(o, 3);
         },
         a16364 + std::string("\x03\x00", 2) + eom()},
    };
    // The scripts capture this test's strings by reference, so they must run before it returns.
    // They are stored before the client starts, in the order of cases, so that token i selects
    // case i.
    output_scripts.clear();
    for (const Case & k : cases) output_scripts.push_back(k.script);
    with_client([&] {
        RawClient c(port);
        c.read_message();
        c.send_all(hello_bytes("[\"ZeroCopy\"]"));
        for (size_t i = 0; i < output_scripts.size(); i++) {
            const Case & k = cases[i];
            c.send_all(msg({"C", std::to_string(i), "Test", "script"}));
            // Reading exactly the expected size leaves the stream at the start of the next reply
            // when the case passes. The result is never longer than k.wire, which keeps
            // std::mismatch within bounds.
            std::string got = c.read_bytes(k.wire.size());
            EXPECT_TRUE(got == k.wire) << k.name << ": " << got.size() << " bytes, first difference at "
                                       << std::mismatch(got.begin(), got.end(), k.wire.begin()).first - got.begin();
        }
    });
}

TEST_F(TcpTest, CongestionDelaysOnlyThatPeer) {
    std::atomic<int> order{0};
    int slow_rank = 0;
    int fast_rank = 0;
    std::atomic<bool> slow_sent{false};
    with_client([&] {
        std::thread slow([&] {
            RawClient c(port);
            c.read_message();
            // The congestion message comes before the command, so the slow client's echo is
            // already subject to the delay when it is read.
            c.send_all(hello_bytes("[\"Client\"]") + msg({"F", "100"}) +
                       msg({"C", "1", "Test", "echo", "\"slow\""}));
            slow_sent = true;
            EXPECT_EQ(c.read_message(), fields({"R", "1", "", "\"slow\""}));
            slow_rank = ++order;
        });
        while (!slow_sent) std::this_thread::yield();
        // The fast client connects once the slow one has sent its command, so being answered first
        // cannot come from a head start. The ranks come from one shared counter: 1 goes to
        // whichever client got its reply first.
        RawClient c(port);
        c.read_message();
        c.send_all(hello_bytes("[\"Client\"]") + msg({"C", "1", "Test", "echo", "\"fast\""}));
        EXPECT_EQ(c.read_message(), fields({"R", "1", "", "\"fast\""}));
        fast_rank = ++order;
        // Joined before the script ends, so both ranks are written by the time the main thread
        // compares them.
        slow.join();
    });
    EXPECT_EQ(fast_rank, 1);
    EXPECT_EQ(slow_rank, 2);
}

TEST_F(TcpTest, PeerThatNeverReadsIsCutOff) {
    with_client([&] {
        RawClient c(port);
        c.read_message();
        // The client keeps its socket open while it waits, so the close it sees counted is the
        // server's decision and not a reaction to a client that left.
        c.send_all(hello_bytes("[\"Client\"]") + msg({"C", "1", "Test", "flood"}));
        /* never read again; wait until the server has given up on us */
        okaptest::waitFor([] { return closes != 0; }, 20);
    }, 30000);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]->state, CHANNEL_DISCONNECTED);
}

TEST_F(TcpTest, ServerPublishesItsLoopbackAddress) {
    std::string id = "TCP:127.0.0.1:" + std::to_string(port);
    // The lookup uses the id built from transport, address and port, so a server that published
    // another address or port would not be found.
    PeerServer * ps = peer_server_lookup(id.c_str());
    ASSERT_NE(ps, nullptr);
    EXPECT_STREQ(peer_server_get_attr(ps, "Host", ""), "127.0.0.1");
    EXPECT_TRUE(ps->flags & PS_FLAG_LOCAL);
}

TEST_F(TcpTest, RestartOnTheSamePortAndBusyPort) {
    with_client([&] {
        RawClient c(port);
        c.read_message();
    });
    std::string url = "TCP:127.0.0.1:" + std::to_string(port);
    // The fixture's server still holds the port, so this second start must fail and leave the
    // reason in errno.
    ChannelServer * busy = start_server(url.c_str());
    EXPECT_EQ(busy, nullptr);
    EXPECT_EQ(error_base_code(errno), 0x30000 + 10048) << errno_to_str(errno);
    close_all_channels_and_servers();
    // The server has just been closed; a stale pointer would make TearDown close it again. It also
    // stays null if the restart below fails.
    server = nullptr;
    drain();
    server = start_server(url.c_str());
    ASSERT_NE(server, nullptr) << errno_to_str(errno);
}

struct ConnectResult {
    // The initial values tell "not reported yet" from success, which is called with error 0.
    bool called = false;
    int error = -1;
    TcfChannel * channel = nullptr;
};

void connect_done(void * arg, int error, TcfChannel * channel) {
    ConnectResult * r = static_cast<ConnectResult *>(arg);
    r->called = true;
    r->error = error;
    r->channel = channel;
}

TEST_F(TcpTest, OutgoingConnectionReachesConnectedState) {
    /* The peer is a listener of the test's own, not a server of the framework's: a connection to
     * one of those would come back to this process, a proxy loop, and is refused (below). */
    int listen_port = 0;
    int listener = wire_test::loopback_listener(listen_port);
    ASSERT_GE(listener, 0);
    std::string url = "TCP:127.0.0.1:" + std::to_string(listen_port);
    PeerServer * peer = parse_server_url(url.c_str());
    ConnectResult r;
    // The result lives on the stack and the callback writes to it, so the test has to stay here
    // until called is set.
    connect_to_peer(peer, connect_done, &r);
    ASSERT_TRUE(run_until([&] { return r.called; }));
    ASSERT_EQ(r.error, 0) << errno_to_str(r.error);
    ASSERT_NE(r.channel, nullptr);
    EXPECT_EQ(r.channel->incoming, 0);
    // The connection has already been reported as established, so it is waiting in the listener's
    // queue and this call need not wait for the dispatch loop.
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    TcfChannel * far = tcp_channel_of(tcp_channel_new(fd, 1));
    // Hands the accepted side to the same path as a server's connection, so it gets the fixture's
    // protocol and TearDown releases it. Both ends then run in this one dispatch loop.
    on_connection(server, far);
    r.channel->protocol = protocol_alloc();
    add_command_handler(r.channel->protocol, "Client", "noop", echo_handler);
    channel_start(r.channel);
    EXPECT_TRUE(run_until([&] {
        // Both sides are checked, since one end can reach the connected state before the other has
        // read its Hello.
        return r.channel->state == CHANNEL_CONNECTED && accepted.size() == 1 &&
               accepted[0]->state == CHANNEL_CONNECTED;
    }));
    close(listener);
    peer_server_delete(peer);
}

TEST_F(TcpTest, ConnectionToOwnListenerIsRefusedAsAProxyLoop) {
    std::string url = "TCP:127.0.0.1:" + std::to_string(port);
    PeerServer * peer = parse_server_url(url.c_str());
    ConnectResult r;
    connect_to_peer(peer, connect_done, &r);
    ASSERT_TRUE(run_until([&] { return r.called; }));
    EXPECT_EQ(error_base_code(r.error), 0x30000 + 10061) << errno_to_str(r.error);
    // The base code equals that of an ordinary refused connection in the next test, so the text is
    // what tells the two apart.
    EXPECT_NE(std::string(errno_to_str(r.error)).find("proxy loop"), std::string::npos) << errno_to_str(r.error);
    EXPECT_EQ(r.channel, nullptr);
    EXPECT_TRUE(accepted.empty()) << "nothing was connected";
    peer_server_delete(peer);
}

TEST_F(TcpTest, RefusedConnectionReportsThroughDone) {
    int free_port = okaptest::freeLoopbackPort(); /* a port nobody listens on */
    ASSERT_GT(free_port, 0);
    std::string url = "TCP:127.0.0.1:" + std::to_string(free_port);
    PeerServer * peer = parse_server_url(url.c_str());
    ConnectResult r;
    connect_to_peer(peer, connect_done, &r);
    ASSERT_TRUE(run_until([&] { return r.called; }));
    EXPECT_EQ(error_base_code(r.error), 0x30000 + 10061) << errno_to_str(r.error);
    // A failed attempt still calls the callback, with the error and no channel.
    EXPECT_EQ(r.channel, nullptr);
    peer_server_delete(peer);
}

/* An accept that fails at once every time (here: its listening socket is shut down under it)
 * must be retried at a measured pace instead of spinning on the dispatch thread. */
TEST_F(TcpTest, FailingAcceptIsRetriedAfterAPause) {
    ASSERT_FALSE(log_path.empty());
    auto count_failures = [] {
        std::ifstream log(log_path);
        std::string line;
        int n = 0;
        while (std::getline(log, line)) {
            if (line.find("Socket accept failed") != std::string::npos) n++;
        }
        return n;
    };
    int listener = -1;
    // The listening socket is found by trying descriptor numbers: those that are not IPv4 sockets
    // on the server's port are skipped. Accepted connections share that local port, so
    // SO_ACCEPTCONN is needed to pick the listener.
    for (int fd = 0; fd < 4096 && listener < 0; fd++) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        int accepting = 0;
        socklen_t alen = sizeof(accepting);
        if (getsockname(fd, (sockaddr *)&a, &len) != 0 || a.sin_family != AF_INET) continue;
        if (ntohs(a.sin_port) != port) continue;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) == 0 && accepting) listener = fd;
    }
    ASSERT_GE(listener, 0);
    // The log is shared by the whole suite, so failures from earlier tests are subtracted.
    int before = count_failures();
    shutdown(listener, SHUT_RDWR);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    run_until([&] { return std::chrono::steady_clock::now() > until; });
    int failures = count_failures() - before;
    // At least one failure proves that the shutdown took effect; without it the upper bound would
    // pass trivially. At one retry per 100 ms, the 500 ms window gives about five.
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 10); /* about one per 100 ms, never a spin */
}

} // namespace
