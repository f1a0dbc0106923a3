/* Closed channels on both transports: a peer that reads gets everything the channel queued before
 * it closed; a peer that never reads loses it at the drain deadline, its connection is shut both
 * ways, the worker blocked sending to it ends and the channel goes; and no more closed channels wait
 * for peers that do not read than the worker pool keeps. The deadline is reached by moving the
 * framework's tick forward (tick_offset.h). */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "asyncreq.h"
#include "channel.h"
#include "channel_bounds.h"
#include "channel_pipe.h"
#include "channel_tcp.h"
#include "json.h"
#include "memory.h"
#include "okaptest/fd_guard.h"
#include "protocol.h"
#include "tick_offset.h"
#include "trace.h"
#include "wire_util.h"

namespace {

constexpr size_t kChunk = 1 << 20;
int chunks = 0; /* of the flood in progress */
bool flooded = false;

/* Answers with chunks events of kChunk bytes each. */
void flood_handler(char * token, TcfChannel * c) {
    json_expect_char(&c->input, MARKER_EOM);
    std::string chunk(kChunk, 'f');
    for (int i = 0; i < chunks; i++) {
        wire_test::write_test_data_event(c, chunk);
    }
    write_error_reply(&c->output, token, 0);
    flooded = true;
}

/* A channel of one kind and the test's ends of its connection. */
struct Peer {
    TcfChannel * channel = nullptr;
    int read_fd = -1;  /* what the channel sends arrives here */
    int write_fd = -1; /* what is written here reaches the channel */
    int extra_fd = -1; /* a second descriptor of the test's side, closed at the end */
    std::string received;
    bool ended = false;

    ~Peer() {
        for (int fd : {read_fd, write_fd, extra_fd}) {
            if (fd >= 0) close(fd);
        }
    }
    /* Reads what has arrived; true once the channel's side has ended the connection. */
    bool receive() {
        char buf[65536];
        ssize_t n;
        while ((n = read(read_fd, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
        return ended;
    }
};

void make_tcp(Peer & p) {
    okaptest::FdGuard fds;
    int l = fds.add(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(l, 1));
    ASSERT_EQ(0, getsockname(l, reinterpret_cast<sockaddr *>(&a), &len));
    int client = fds.add(wire_test::loopback_connect(ntohs(a.sin_port), true));
    int server = fds.add(accept4(l, nullptr, nullptr, SOCK_CLOEXEC));
    fds.close(l);
    ASSERT_GE(client, 0);
    ASSERT_GE(server, 0);
    TcpChannel * tc = tcp_channel_new(server, 1);
    ASSERT_NE(nullptr, tc);
    fds.release(server); /* the channel's now */
    p.channel = tcp_channel_of(tc);
    p.read_fd = fds.release(client); /* the peer's, closed with it */
    p.write_fd = dup(client);
}

void make_pipe(Peer & p) {
    int in[2];
    int out[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out));
    p.channel = pipe_channel_of(pipe_channel_new(in[0], out[0], nullptr));
    p.write_fd = in[1];
    p.read_fd = out[1];
}

int busy_workers() {
    AsyncPoolStats s;
    async_req_get_stats(&s);
    return s.running - s.idle;
}

/* The busy workers once those of earlier cases have finished: only the tick's. */
int settled_busy_workers() {
    wire_test::run_until([] { return busy_workers() <= 1; });
    return busy_workers();
}

std::string log_path;

std::string log_text() {
    std::ifstream f(log_path);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

class ClosedChannel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        /* The log goes to a file, opened before any worker thread exists. */
        char path[] = "/tmp/tcf_drain_test_logXXXXXX";
        int fd = mkstemp(path);
        if (fd >= 0) {
            close(fd);
            log_open(path);
            log_path = path;
        }
        /* As in brelt, a write to a connection that was shut down fails instead of signalling. */
        signal(SIGPIPE, SIG_IGN);
        wire_test::init_framework();
        tcp_channel_init();
        pipe_channel_init();
        /* The worker that keeps the coarse tick is busy for good; the others are counted. */
        wire_test::run_until([] { return busy_workers() > 0; });
    }
    static void TearDownTestSuite() {
        if (!log_path.empty()) unlink(log_path.c_str());
    }
};

/* Starts the channel with a protocol that floods on request. */
void start(Peer & p) {
    ProtocolContext * protocol = protocol_alloc();
    add_command_handler(protocol, "Test", "flood", flood_handler);
    p.channel->protocol = protocol;
    channel_ref(p.channel, "test");
    channel_start(p.channel);
}

/* Has the channel flood its peer, waiting until the command has run. */
bool flood(Peer & p, int count) {
    chunks = count;
    flooded = false;
    /* With "ZeroCopy" the flood's blocks go out as raw blocks, copied whole. */
    std::string hello_and_flood = wire_test::msg({"E", "Locator", "Hello", "[\"ZeroCopy\"]"}) +
                                  wire_test::msg({"C", "1", "Test", "flood"});
    if (write(p.write_fd, hello_and_flood.data(), hello_and_flood.size()) !=
        static_cast<ssize_t>(hello_and_flood.size()))
        return false;
    return wire_test::run_until([] { return flooded; });
}

size_t count_of(const std::string & text, const std::string & what, size_t from) {
    size_t n = 0;
    for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST_F(ClosedChannel, KeepsItsOutputForAReadingPeerAndDropsItAtTheDeadlineOtherwise) {
    /* Each floods far more than the kernel holds for a peer that does not read: a loopback TCP
     * send buffer grows to some megabytes by itself. */
    const struct {
        const char * kind;
        void (*make)(Peer &);
        int chunks;
    } kinds[] = {{"TCP", make_tcp, 8}, {"pipe", make_pipe, 2}};
    const struct {
        const char * name;
        std::string end_of_input; /* "" ends it with a half close */
        bool reads;
    } cases[] = {
        {"peer that ends its input and reads", "", true},
        {"peer that ends its input and never reads", "", false},
        {"peer that sends an invalid escape and never reads", std::string("\x03\x09", 2), false},
    };
    for (const auto & k : kinds) {
        const size_t full = k.chunks * kChunk;
        for (const auto & c : cases) {
            SCOPED_TRACE(std::string(k.kind) + ": " + c.name);
            const int busy_before = settled_busy_workers();
            Peer p;
            k.make(p);
            ASSERT_NE(nullptr, p.channel);
            start(p);
            ASSERT_TRUE(flood(p, k.chunks));
            /* The input ends only after the command ran: an end of stream that arrives with
             * buffered messages closes the channel before they are dispatched. */
            if (c.end_of_input.empty()) {
                ASSERT_EQ(0, shutdown(p.write_fd, SHUT_WR));
            } else {
                ASSERT_EQ(static_cast<ssize_t>(c.end_of_input.size()),
                          write(p.write_fd, c.end_of_input.data(), c.end_of_input.size()));
            }
            ASSERT_TRUE(wire_test::run_until([&] { return channel_is_closed(p.channel); }));
            ASSERT_EQ(0, fcntl(p.read_fd, F_SETFL, O_NONBLOCK));

            if (c.reads) {
                ASSERT_TRUE(wire_test::run_until([&] { return p.receive(); }, 20000));
                EXPECT_GT(p.received.size(), full);
                EXPECT_NE(std::string::npos, p.received.find(wire_test::eos(), p.received.size() - 16))
                    << "the closing message comes last";
            } else {
                const size_t log_before = log_text().size();
                advance_tick_clock(CHANNEL_DRAIN_TIMEOUT_MS);
                ASSERT_TRUE(wire_test::run_until([&] {
                    return log_text().find("did not send its output within", log_before) != std::string::npos;
                })) << "nothing dropped at the deadline";
                /* The send blocked on the peer ends without the peer reading anything. */
                EXPECT_TRUE(wire_test::run_until([&] { return busy_workers() <= busy_before; }))
                    << busy_workers() << " workers busy, " << busy_before << " before";
                ASSERT_TRUE(wire_test::run_until([&] { return p.receive(); }, 20000))
                    << "the connection was not shut down";
                EXPECT_LT(p.received.size(), full) << "the output was not dropped";
            }
            /* The channel goes with the test's hold: nothing else holds it any more. */
            if (!c.end_of_input.empty()) shutdown(p.write_fd, SHUT_WR); /* ends the draining receive */
            channel_unref(p.channel, "test");
            EXPECT_TRUE(wire_test::run_until([] { return channel_list_first() == nullptr; }));
            wire_test::drain();
        }
    }
}

/* Each closed channel whose peer does not read holds a worker blocked in its send: no more of them
 * wait than the pool keeps, the others are dropped. */
TEST_F(ClosedChannel, NoMoreWaitForPeersThatDoNotReadThanThePoolKeeps) {
    const int busy_before = settled_busy_workers();
    const size_t log_before = log_text().size();
    const size_t excess = 2;
    std::vector<std::unique_ptr<Peer>> peers;
    for (size_t i = 0; i < CHANNEL_CLOSED_STALLED_MAX + excess; i++) {
        peers.push_back(std::make_unique<Peer>());
        Peer & p = *peers.back();
        make_pipe(p);
        p.channel->peer_name = loc_format("peer%zu.", i);
        start(p);
        ASSERT_TRUE(flood(p, 1)) << "peer " << i;
        ASSERT_EQ(0, shutdown(p.write_fd, SHUT_WR));
        ASSERT_TRUE(wire_test::run_until([&] { return channel_is_closed(p.channel); })) << "peer " << i;
    }
    const std::string dropped = "closed channels wait for peers that do not read";
    EXPECT_TRUE(wire_test::run_until([&] { return count_of(log_text(), dropped, log_before) >= excess; }));
    EXPECT_TRUE(wire_test::run_until([&] { return busy_workers() <= busy_before + CHANNEL_CLOSED_STALLED_MAX; }))
        << busy_workers() << " workers busy, " << busy_before << " before";
    const std::string text = log_text().substr(log_before);
    EXPECT_EQ(excess, count_of(text, dropped, 0));
    /* The connections of those named are shut down: their peers read to the end. */
    size_t shut = 0;
    for (auto & p : peers) {
        if (text.find(std::string(p->channel->peer_name) + " which holds") == std::string::npos) continue;
        ASSERT_EQ(0, fcntl(p->read_fd, F_SETFL, O_NONBLOCK));
        EXPECT_TRUE(p->receive()) << p->channel->peer_name << " was not shut down";
        shut++;
    }
    EXPECT_EQ(excess, shut);
    for (auto & p : peers) channel_unref(p->channel, "test");
    peers.clear(); /* the sends still blocked fail */
    EXPECT_TRUE(wire_test::run_until([] { return channel_list_first() == nullptr; }));
    wire_test::drain();
}

} // namespace
