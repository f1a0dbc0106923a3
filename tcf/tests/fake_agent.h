// An agent for brelt to connect to, played by a thread of the test: it listens on 127.0.0.1 and,
// as told, answers each connection's Hello with its own, answers every command with "N", or stays
// silent; it never ends a connection itself, as a hung or hostile agent would not. A variant never
// accepts at all: its listen backlog is full. Also a relay that passes connections on to a port,
// so that brelt can be led back to itself through an address that is not its own.
#ifndef TCF_TESTS_FAKE_AGENT_H
#define TCF_TESTS_FAKE_AGENT_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brelt_fixture.h"

namespace brelt_test {

/* Splits received wire bytes into messages (their 0-separated parts), undoing the escapes. */
class WireDecoder {
public:
    /* Feeds bytes; each complete message goes to on_message. */
    template <class Fn>
    void feed(const char * data, size_t n, Fn && on_message) {
        for (size_t i = 0; i < n; i++) {
            unsigned char c = static_cast<unsigned char>(data[i]);
            if (escape_) {
                escape_ = false;
                if (c == 0) {
                    field_ += '\x03';
                } else if (c == 1) {
                    if (!field_.empty()) parts_.push_back(field_);
                    on_message(parts_);
                    parts_.clear();
                    field_.clear();
                }
                continue;
            }
            if (c == 3) {
                escape_ = true;
            } else if (c == 0) {
                parts_.push_back(field_);
                field_.clear();
            } else {
                field_ += static_cast<char>(c);
            }
        }
    }

private:
    std::vector<std::string> parts_;
    std::string field_;
    bool escape_ = false;
};

/* A Hello event listing n services named Svc0000, Svc0001, ... */
inline std::string services_list(int n) {
    std::string list = "[";
    for (int i = 0; i < n; i++) {
        char name[16];
        snprintf(name, sizeof name, "\"Svc%04d\"", i);
        if (i > 0) list += ',';
        list += name;
    }
    return list + "]";
}

class FakeAgent {
public:
    enum class Mode {
        Hello,         /* answers Hello with `services`, then reads and drops what comes */
        HelloAnswersN, /* the same, and answers every command with "N" */
        Silent,        /* never sends anything */
        NeverAccepts,  /* its listen backlog is full: connections are never made */
    };

    explicit FakeAgent(Mode mode, std::string services = "[]") : mode_(mode), services_(std::move(services)) {
        listener_ = wire_test::loopback_listener(port, mode == Mode::NeverAccepts ? 0 : 128);
        if (listener_ < 0) return;
        if (mode == Mode::NeverAccepts) {
            /* A backlog of 0 holds one connection; what comes after it is dropped unanswered. */
            for (int i = 0; i < 4; i++) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(port));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
                fillers_.push_back(fd);
            }
            return;
        }
        if (pipe2(wake_, O_CLOEXEC) != 0) return;
        thread_ = std::thread([this] { run(); });
    }

    ~FakeAgent() {
        if (thread_.joinable()) {
            char b = 0;
            (void)!write(wake_[1], &b, 1);
            thread_.join();
        }
        for (int fd : {wake_[0], wake_[1], listener_})
            if (fd >= 0) close(fd);
        for (int fd : fillers_) close(fd);
        for (auto & c : conns_) close(c->fd);
    }

    FakeAgent(const FakeAgent &) = delete;
    FakeAgent & operator=(const FakeAgent &) = delete;

    /* Connections accepted so far. */
    int accepted() const {
        return accepted_.load();
    }
    /* Commands answered with "N" so far. */
    long answered() const {
        return answered_.load();
    }

    int port = 0;

private:
    struct Conn {
        int fd;
        bool hello_sent = false;
        bool ended = false;
        WireDecoder decoder;
        std::string out;
    };

    void run() {
        for (;;) {
            std::vector<pollfd> p = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            std::vector<Conn *> polled;
            for (auto & c : conns_) {
                if (c->ended) continue;
                p.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
                polled.push_back(c.get());
            }
            if (poll(p.data(), p.size(), -1) < 0) continue;
            if (p[0].revents) return;
            if (p[1].revents & POLLIN) accept_one();
            for (size_t i = 0; i < polled.size(); i++) {
                if (p[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) serve(polled[i]);
                if (p[i + 2].revents & POLLOUT) flush(polled[i]);
            }
        }
    }

    void accept_one() {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        conns_.push_back(std::move(c));
        accepted_++;
    }

    void serve(Conn * c) {
        char buf[65536];
        ssize_t n = recv(c->fd, buf, sizeof buf, 0);
        if (n <= 0) {
            /* Ended by brelt: the agent does not end its side. */
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) c->ended = true;
            return;
        }
        if (mode_ == Mode::Silent) return;
        c->decoder.feed(buf, static_cast<size_t>(n), [&](const std::vector<std::string> & m) {
            if (!c->hello_sent) {
                c->hello_sent = true;
                c->out += frame(fields({"E", "Locator", "Hello", services_}));
            }
            if (mode_ == Mode::HelloAnswersN && m.size() >= 2 && m[0] == "C") {
                c->out += frame(fields({"N", m[1]}));
                answered_++;
            }
        });
        flush(c);
    }

    void flush(Conn * c) {
        while (!c->out.empty()) {
            ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            c->out.erase(0, static_cast<size_t>(n));
        }
    }

    Mode mode_;
    std::string services_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<int> fillers_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::atomic<int> accepted_{0};
    std::atomic<long> answered_{0};
    std::thread thread_;
};

/* Passes every connection made to its port on to 127.0.0.1:target, both ways, one thread per
 * connection; a side's end is passed on as a half close. */
class Relay {
public:
    explicit Relay(int target) : target_(target) {
        listener_ = wire_test::loopback_listener(port, 128);
        if (listener_ >= 0) thread_ = std::thread([this] { run(); });
    }

    ~Relay() {
        stop_ = true;
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        }
        for (std::thread & t : pumps_) t.join();
        for (int fd : fds_) close(fd);
        if (listener_ >= 0) close(listener_);
    }

    int port = 0;

private:
    void run() {
        while (!stop_) {
            int in = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0) return;
            int out = wire_test::loopback_connect(target_, true);
            std::lock_guard<std::mutex> guard(mutex_);
            fds_.push_back(in);
            if (out < 0) {
                shutdown(in, SHUT_RDWR);
                continue;
            }
            fds_.push_back(out);
            pumps_.emplace_back([in, out] { pump(in, out); });
            pumps_.emplace_back([in, out] { pump(out, in); });
        }
    }

    static void pump(int from, int to) {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0 || !wire_test::send_all(to, std::string(buf, static_cast<size_t>(n)))) break;
        }
        shutdown(to, SHUT_WR);
    }

    int target_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
    std::thread thread_;
};

} // namespace brelt_test

#endif
