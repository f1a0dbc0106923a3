/* What the in-process channel tests share: a channel of either transport over real sockets with the
 * test's ends of its connection, a protocol that floods the peer on request, and the worker pool's
 * busy count. */
#ifndef TCF_TESTS_CHANNEL_PEER_H
#define TCF_TESTS_CHANNEL_PEER_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "asyncreq.h"
#include "channel.h"
#include "channel_pipe.h"
#include "channel_tcp.h"
#include "json.h"
#include "okaptest/fd_guard.h"
#include "protocol.h"
#include "wire_util.h"

namespace channel_peer {

constexpr size_t kChunk = 1 << 20;
inline int chunks = 0; /* of the flood in progress */
inline bool flooded = false;

/* Answers with chunks events of kChunk bytes each. */
inline void flood_handler(char * token, TcfChannel * c) {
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
    int read_fd = -1;         /* what the channel sends arrives here */
    int write_fd = -1;        /* what is written here reaches the channel */
    int channel_send_fd = -1; /* the channel's own descriptor it sends on (not the test's) */
    std::string received;
    bool ended = false;

    ~Peer() {
        for (int fd : {read_fd, write_fd}) {
            if (fd >= 0) close(fd);
        }
    }
    /* Reads what has arrived (the descriptor must not block); true once the channel's side has
     * ended the connection. */
    bool receive() {
        char buf[65536];
        ssize_t n;
        while ((n = read(read_fd, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
        return ended;
    }
};

inline void make_tcp(Peer & p) {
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
    p.channel_send_fd = server;
    p.read_fd = fds.release(client); /* the peer's, closed with it */
    p.write_fd = dup(client);
}

inline void make_pipe(Peer & p) {
    int in[2];
    int out[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out));
    p.channel = pipe_channel_of(pipe_channel_new(in[0], out[0], nullptr));
    p.channel_send_fd = out[0];
    p.write_fd = in[1];
    p.read_fd = out[1];
}

/* The transports, for tables of cases, with the flood that fills what the kernel holds for a peer
 * that does not read (a loopback TCP send buffer grows to some megabytes by itself). */
struct Kind {
    const char * name;
    void (*make)(Peer &);
    int flood_chunks;
    int reading_workers; /* workers an idle channel of the kind holds */
};
inline const Kind kKinds[] = {{"TCP", make_tcp, 8, 0}, {"pipe", make_pipe, 2, 1}};

/* Starts the channel with a protocol that floods on request. */
inline void start(Peer & p) {
    ProtocolContext * protocol = protocol_alloc();
    add_command_handler(protocol, "Test", "flood", flood_handler);
    p.channel->protocol = protocol;
    channel_ref(p.channel, "test");
    channel_start(p.channel);
}

/* Has the channel flood its peer, waiting until the command has run. */
inline bool flood(Peer & p, int count, bool zero_copy = true) {
    chunks = count;
    flooded = false;
    /* With "ZeroCopy" the flood's blocks go out as raw blocks, copied whole. */
    std::string hello_and_flood = wire_test::msg({"E", "Locator", "Hello", zero_copy ? "[\"ZeroCopy\"]" : "[]"}) +
                                  wire_test::msg({"C", "1", "Test", "flood"});
    if (write(p.write_fd, hello_and_flood.data(), hello_and_flood.size()) !=
        static_cast<ssize_t>(hello_and_flood.size()))
        return false;
    return wire_test::run_until([] { return flooded; });
}

inline int busy_workers() {
    AsyncPoolStats s;
    async_req_get_stats(&s);
    return s.running - s.idle;
}

/* Runs the loop until the peer's end has received the channel's Hello; the peer's end no longer
 * blocks afterwards. */
inline bool read_hello(Peer & p) {
    if (fcntl(p.read_fd, F_SETFL, O_NONBLOCK) != 0) return false;
    const std::string end = wire_test::eom();
    return wire_test::run_until([&] {
        p.receive();
        return p.received.size() >= end.size() &&
               p.received.compare(p.received.size() - end.size(), end.size(), end) == 0;
    });
}

/* The busy workers once those of earlier cases have finished: only the tick's. */
inline int settled_busy_workers() {
    wire_test::run_until([] { return busy_workers() <= 1; });
    return busy_workers();
}

} // namespace channel_peer

#endif
