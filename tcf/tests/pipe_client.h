// Client side of the named-pipe transport for black-box tests: connects to abstract Unix-domain
// socket names and performs a client's half of the hand-over of the private name.
#ifndef TCF_TESTS_PIPE_CLIENT_H
#define TCF_TESTS_PIPE_CLIENT_H

#include <functional>

#include "brelt_fixture.h"

namespace brelt_test {

inline int connect_abstract(const std::string & name) {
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
inline std::string read_name(int fd, int timeout_ms = kWaitMs) {
    std::string name;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return "";
        char c;
        if (read(fd, &c, 1) != 1) return "";
        if (c == 0) return name;
        name += c;
    }
}

/* Opens the pipe as a client would; priv receives the private name handed over. A slow client
 * runs before_connect between reading the name and connecting to it. */
inline bool connect_pipe(Client & c, const std::string & name, std::string * priv = nullptr,
                         const std::function<void()> & before_connect = {}) {
    int wk = connect_abstract(name);
    if (wk < 0) return false;
    std::string p = read_name(wk);
    if (priv) *priv = p;
    if (before_connect) before_connect();
    int pf = p.empty() ? -1 : connect_abstract(p);
    if (pf < 0) {
        close(wk);
        return false;
    }
    c.adopt(wk, pf);
    return true;
}

} // namespace brelt_test

#endif
