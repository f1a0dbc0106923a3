// Test fixture for black-box tests: starts the built brelt on 127.0.0.1 with a free port (read
// back from its -S line), stops it by PID when the test ends, and speaks the framed TCF wire
// format over a raw socket.
#ifndef TCF_TESTS_BRELT_FIXTURE_H
#define TCF_TESTS_BRELT_FIXTURE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "okaptest/child_process.h"
#include "okaptest/raw_wire.h"

namespace brelt_test {

constexpr int kWaitMs = 10000;

/* Reads one line from fd within the limit; false on end of file or time-out. */
inline bool read_line(int fd, std::string & line, int timeout_ms = kWaitMs) {
    line.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        char c;
        if (read(fd, &c, 1) != 1) return false;
        if (c == '\n') return true;
        line += c;
    }
}

/* Reads everything until end of file or the limit. */
inline std::string read_all(int fd, int timeout_ms = kWaitMs) {
    std::string s;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) return s;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return s;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return s;
        s.append(buf, static_cast<size_t>(n));
    }
}

/* A brelt process. Output goes to pipes the test can read; the destructor stops it by PID, and it
 * dies with the test process should that crash. */
class Process {
public:
    bool start(const std::vector<std::string> & args) {
        std::vector<std::string> argv = {BRELT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        okaptest::ChildOptions how;
        how.out = okaptest::Stream::Pipe;
        how.err = okaptest::Stream::Pipe;
        return child_.start(argv, how);
    }

    /* Starts a server on 127.0.0.1 with a free port and reads the port from the -S line. */
    bool start_server(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-s", "TCP:127.0.0.1:0", "-S"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!start(args)) return false;
        std::string line;
        if (!read_line(out(), line)) return false;
        properties = line;
        size_t p = line.find("\"Port\":\"");
        if (p == std::string::npos) return false;
        port = std::stoi(line.substr(p + 8));
        return true;
    }

    /* Waits for the process to end; its exit status, or -1 when it did not end in time. */
    int wait_exit(int timeout_ms = kWaitMs) {
        std::optional<int> status = child_.wait(timeout_ms / 1000.0);
        return status ? okaptest::exitCode(*status) : -1;
    }

    void signal(int sig) { child_.signal(sig); }

    /* SIGTERM, then SIGKILL after 5 s; closes the pipes. */
    void stop() { child_.stop(); }

    pid_t pid() const { return child_.pid(); }
    int out() const { return child_.out(); }
    int err() const { return child_.err(); }

    int port = 0;
    std::string properties;

private:
    okaptest::ChildProcess child_;
};

/* One received message: its 0-separated parts, and whether the stream ended. */
struct Message {
    std::vector<std::string> parts;
    bool eos = false;
    bool ok = false; /* false on time-out or a closed socket */
    const std::string & at(size_t i) const {
        static const std::string none;
        return i < parts.size() ? parts[i] : none;
    }
};

inline std::string frame(const std::string & body) { return wire_test::escape(body) + wire_test::eom(); }

/* A message of fields and arguments, each ended by a 0. */
inline std::string fields(std::initializer_list<std::string> items) {
    std::string s;
    for (const std::string & f : items) {
        s += f;
        s += '\0';
    }
    return s;
}

class Client {
public:
    Client() = default;
    Client(const Client &) = delete;
    Client & operator=(const Client &) = delete;
    ~Client() { close_socket(); }

    bool connect_tcp(int port) {
        fd_ = wire_test::loopback_connect(port, true);
        return fd_ >= 0;
    }

    /* Adopts already connected descriptors (named pipes: read from one, write to the other). */
    void adopt(int read_fd, int write_fd) {
        fd_ = read_fd;
        wfd_ = write_fd;
    }

    bool send_raw(const std::string & bytes) { return wire_test::send_all(wfd_ >= 0 ? wfd_ : fd_, bytes); }

    bool send(const std::string & body) { return send_raw(frame(body)); }

    bool command(const std::string & token, const std::string & service, const std::string & name,
                 std::initializer_list<std::string> args = {}) {
        std::string body = fields({"C", token, service, name});
        for (const std::string & a : args) {
            body += a;
            body += '\0';
        }
        return send(body);
    }

    /* Ends what the client sends (a half close); the connection stays open for reading. */
    bool end_input() { return ::shutdown(wfd_ >= 0 ? wfd_ : fd_, SHUT_WR) == 0; }

    /* Reads and drops n bytes; false when the connection ends first or stays quiet for the limit. */
    bool skip(size_t n, int timeout_ms = kWaitMs) {
        size_t buffered = buf_.size() - pos_;
        pos_ += buffered < n ? buffered : n;
        n -= buffered < n ? buffered : n;
        char tmp[65536];
        while (n > 0) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return false;
            ssize_t got = ::recv(fd_, tmp, n < sizeof tmp ? n : sizeof tmp, 0);
            if (got <= 0) return false;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    bool hello(const std::string & services = "[]") {
        return send(fields({"E", "Locator", "Hello", services}));
    }

    /* Reads the next message, or one that ends the stream. */
    Message read(int timeout_ms = kWaitMs) {
        Message m;
        std::string cur;
        for (;;) {
            int c = next_byte(timeout_ms);
            if (c < 0) return m;
            if (c != 3) {
                if (c == 0) {
                    m.parts.push_back(cur);
                    cur.clear();
                } else {
                    cur += static_cast<char>(c);
                }
                continue;
            }
            int code = next_byte(timeout_ms);
            if (code < 0) return m;
            if (code == 0) {
                cur += '\x03';
                continue;
            }
            if (code == 3) {
                /* A raw block: its length in 7-bit groups, then the bytes as they are. */
                size_t n = 0;
                for (int shift = 0;; shift += 7) {
                    int g = next_byte(timeout_ms);
                    if (g < 0) return m;
                    n |= static_cast<size_t>(g & 0x7f) << shift;
                    if (!(g & 0x80)) break;
                }
                for (size_t k = 0; k < n; k++) {
                    int b = next_byte(timeout_ms);
                    if (b < 0) return m;
                    if (b == 0) {
                        m.parts.push_back(cur);
                        cur.clear();
                    } else {
                        cur += static_cast<char>(b);
                    }
                }
                continue;
            }
            if (!cur.empty()) m.parts.push_back(cur);
            m.ok = true;
            m.eos = code == 2;
            return m;
        }
    }

    /* Reads messages until one whose first two parts match (skipping events in between). */
    Message read_reply(const std::string & token, int timeout_ms = kWaitMs) {
        for (;;) {
            Message m = read(timeout_ms);
            if (!m.ok || m.eos) return m;
            if (m.at(0) != "E" && m.at(1) == token) return m;
        }
    }

    /* True when the server closed the connection (end of file) within the limit. */
    bool wait_closed(int timeout_ms = kWaitMs) {
        for (;;) {
            int c = next_byte(timeout_ms);
            if (c == -2) return true;
            if (c < 0) return false;
        }
    }

    /* Like wait_closed, but throws away what arrives in bulk instead of reading it byte by byte:
     * for clients that are sent megabytes they never look at. */
    bool discard_until_closed(int timeout_ms = kWaitMs) {
        buf_.clear();
        pos_ = 0;
        char tmp[65536];
        for (;;) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return false;
            if (::recv(fd_, tmp, sizeof tmp, 0) <= 0) return true;
        }
    }

    void close_socket() {
        if (fd_ >= 0) ::close(fd_);
        if (wfd_ >= 0) ::close(wfd_);
        fd_ = wfd_ = -1;
    }

    int fd() const { return fd_; }

private:
    /* A byte, -1 on time-out, -2 at end of file. */
    int next_byte(int timeout_ms) {
        if (pos_ < buf_.size()) return static_cast<unsigned char>(buf_[pos_++]);
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return -1;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return -2;
        buf_.assign(tmp, static_cast<size_t>(n));
        pos_ = 0;
        return static_cast<unsigned char>(buf_[pos_++]);
    }

    int fd_ = -1;
    int wfd_ = -1;
    std::string buf_;
    size_t pos_ = 0;
};

/* Connects, sends Hello and reads the server's Hello; the services list text or "" on failure. */
inline std::string open_session(Client & c, int port) {
    if (!c.connect_tcp(port)) return "";
    Message m = c.read();
    if (!m.ok || m.at(2) != "Hello") return "";
    c.hello("[]");
    return m.at(3);
}

} // namespace brelt_test

#endif
