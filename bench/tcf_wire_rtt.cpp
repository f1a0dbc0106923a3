/* Round trips per second of an echo command sent to a framework TCP server over loopback, beside
 * a raw C TCP ping-pong of the same message sizes in the same run; prints both and their ratio.
 * Usage: tcf_wire_rtt [round trips] */
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "asyncreq.h"
#include "channel.h"
#include "channel_tcp.h"
#include "events.h"
#include "json.h"
#include "memory.h"
#include "peer_url.h"
#include "protocol.h"
#include "tcp_server.h"
#include "okaptest/raw_wire.h"
#include "test_service.h"

namespace {

using wire_test::field;

// The quotes belong to the payload, which makes it a complete JSON string argument.
const std::string kPayload = "\"ping payload of a typical small command\"";

const std::string kEom = wire_test::eom();

int connect_loopback(int port) {
    int fd = wire_test::loopback_connect(port, true);
    if (fd < 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

/* Reads up to and including the next end-of-message code. */
bool read_message(int fd, std::string & pending) {
    for (;;) {
        size_t eom = pending.find(kEom);
        if (eom != std::string::npos) {
            // The 2 is the length of kEom. Bytes behind the marker stay in pending for the next
            // call, so a read that brings the start of another message loses nothing.
            pending.erase(0, eom + 2);
            return true;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // Zero means that the peer has closed and a negative value is an error. Either one ends
        // the server loop in raw_ping_pong.
        if (n <= 0) return false;
        pending.append(buf, (size_t)n);
    }
}

// A failed send ends the whole process, whichever thread it happens on.
void send_all(int fd, const std::string & s) {
    if (!wire_test::send_all(fd, s)) exit(1);
}

double raw_ping_pong(int rounds) {
    int port = 0;
    int lfd = wire_test::loopback_listener(port);
    std::string request = field("C") + field("1") + field("Bench") + field("echo") + field(kPayload) + kEom;
    std::string reply = field("R") + field("1") + field("") + field(kPayload) + kEom;
    std::thread server([&] {
        int fd = accept(lfd, nullptr, nullptr);
        // Without this, Nagle's algorithm could hold back small replies and distort the rate.
        wire_test::set_nodelay(fd);
        std::string pending;
        while (read_message(fd, pending)) send_all(fd, reply);
        close(fd);
    });
    int fd = connect_loopback(port);
    std::string pending;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) {
        send_all(fd, request);
        read_message(fd, pending);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Closing the client socket is what ends the server thread, as its recv then returns 0.
    // Joining first would wait forever.
    close(fd);
    server.join();
    close(lfd);
    return rounds / secs;
}

// The reference is taken for the new channel before it stores the pointer, and the protocol is set
// before the channel starts.
void on_connection(ChannelServer * s, TcfChannel * c) {
    protocol_ref(s->protocol);
    c->protocol = s->protocol;
    channel_start(c);
}

// Set by the client thread and polled on the dispatch thread. framework_rate can be a plain double
// because main reads it only after the join.
std::atomic<bool> client_done{false};
double framework_rate = 0;

// Posts itself again until the client has finished, so that the loop is stopped from its own
// thread.
void check_done(void *) {
    if (client_done) {
        stop_event_loop();
        return;
    }
    post_event_delayed(check_done, nullptr, 10000);
}

} // namespace

int main(int argc, char ** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 20000;
    // The baseline runs to its end before the framework is set up, so the two do not compete for
    // the processor.
    double raw_rate = raw_ping_pong(rounds);

    init_event_queue();
    async_req_init();
    tcp_channel_init();
    add_transport(&tcp_transport);
    ProtocolContext * protocol = protocol_alloc();
    add_command_handler(protocol, "Bench", "echo", wire_test::echo_handler);
    // Port 0 lets the system pick a free port. The number to connect to is read back from the Port
    // attribute once the server exists.
    PeerServer * ps = parse_server_url("TCP:127.0.0.1:0");
    ChannelServer * server = server_create_for_transport(ps);
    if (server == nullptr) {
        fprintf(stderr, "cannot create server\n");
        return 1;
    }
    // Both fields are set before the client thread starts, so its connection finds them in place.
    server->protocol = protocol;
    server->new_connection = on_connection;
    int port = atoi(peer_server_get_attr(ps, "Port", "0"));

    std::thread client([&] {
        int fd = connect_loopback(port);
        std::string pending;
        // If the greeting stayed unread, the first round would take it for its reply and each
        // later round would be one message behind.
        read_message(fd, pending); /* the server's Hello */
        send_all(fd, field("E") + field("Locator") + field("Hello") + field("[]") + kEom);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; i++) {
            // The round number serves as the token. Replies are counted by their end marker and
            // their contents are not compared.
            send_all(fd, field("C") + field(std::to_string(i)) + field("Bench") + field("echo") +
                             field(kPayload) + kEom);
            if (!read_message(fd, pending)) exit(1);
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        framework_rate = rounds / secs;
        close(fd);
        // Set last, after the rate is stored and the socket closed, since it lets the event loop
        // stop.
        client_done = true;
    });
    post_event_delayed(check_done, nullptr, 10000);
    run_event_loop();
    client.join();
    printf("round trips: %d\n", rounds);
    printf("framework echo over loopback TCP: %.0f round trips/s\n", framework_rate);
    printf("raw C TCP ping-pong:              %.0f round trips/s\n", raw_rate);
    printf("ratio framework/raw: %.2f\n", framework_rate / raw_rate);
    return 0;
}
