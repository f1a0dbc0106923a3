/* The client side of the pipe name hand-over: a fake server listening on the well-known name
 * answers the client's connection with the input's bytes (the private name, ended by a 0 byte, as
 * a server would send it) and then closes. "@P@" in the input becomes the name of a second
 * listener of the harness, so mutations of a valid hand-over still connect. Whatever arrives, the
 * connect either fails with an error or gives a channel, which is started, closed and released. */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "memory.h"
#include "os.h"
#include "peer_servers.h"
#include "pipe_server.h"
#include "protocol.h"
#include "wire_util.h"

namespace {

int listen_abstract(const std::string & name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, name.data(), name.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 4) != 0) abort();
    return fd;
}

/* Accepts one connection within the time given; -1 when none came. */
int accept_within(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

/* Drops connections left queued by an earlier input (a name that pointed back at a listener). */
void drop_queued(int fd) {
    for (int c; (c = accept_within(fd, 0)) >= 0;) close(c);
}

struct Harness {
    std::string well_known = "fuzz-handover-" + std::to_string(getpid());
    std::string private_name = well_known + "-p";
    int well_known_fd = listen_abstract(well_known);
    int private_fd = listen_abstract(private_name);
    ProtocolContext * protocol = nullptr;
    PeerServer * peer = nullptr;

    Harness() {
        init_os_layer(); /* a closed peer gives write errors, not SIGPIPE, as in the server */
        wire_test::init_framework();
        pipe_channel_init();
        protocol = protocol_alloc();
        peer = peer_server_new();
        peer_server_set_attr(peer, loc_strdup("PipeName"), loc_strdup(well_known.c_str()));
    }
};

struct Outcome {
    bool done = false;
    int error = 0;
    TcfChannel * channel = nullptr;
};

void connected(void * arg, int error, TcfChannel * channel) {
    auto * o = static_cast<Outcome *>(arg);
    o->done = true;
    o->error = error;
    o->channel = channel;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static Harness h;
    std::string answer(reinterpret_cast<const char *>(data), size);
    for (size_t at = answer.find("@P@"); at != std::string::npos; at = answer.find("@P@", at + 3))
        answer.replace(at, 3, h.private_name);

    drop_queued(h.well_known_fd);
    drop_queued(h.private_fd);
    int private_conn = -1;
    std::thread server([&] {
        int fd = accept_within(h.well_known_fd, 5000);
        if (fd < 0) return;
        (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(fd); /* the client reads the end instead of waiting out its limit */
    });
    Outcome o;
    pipe_connect(h.peer, connected, &o);
    wire_test::run_until([&] { return o.done; }, 15000);
    server.join();
    if (!o.done) abort(); /* the hand-over must end within its limit */
    private_conn = accept_within(h.private_fd, 0); /* queued already when the client connected */
    if (o.channel != nullptr) {
        o.channel->protocol = h.protocol;
        protocol_ref(h.protocol);
        channel_ref(o.channel, "fuzz");
        channel_start(o.channel);
        if (private_conn >= 0) close(private_conn);
        channel_close(o.channel);
        wire_test::drain();
        channel_unref(o.channel, "fuzz");
        wire_test::drain();
    } else if (o.error == 0) {
        abort();
    } else if (private_conn >= 0) {
        close(private_conn);
    }
    return 0;
}
