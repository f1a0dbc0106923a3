// Round trips of Diagnostics echo against brelt, and the same framed exchange against a bare C TCP
// ping-pong server in this process, so a script can print both side by side.
// Usage:
//   tcf_svc_echo raw <clients> [seconds]           concurrent ping-pong against the bare server
//   tcf_svc_echo echo <port> <clients> [seconds]   concurrent Diagnostics echo against brelt
//   tcf_svc_echo rawpipe <window> [count]          pipelined ping-pong, <window> messages in flight
//   tcf_svc_echo pipe <port> <window> [count]      pipelined Diagnostics echo
// Prints round trips (or echoes) per second and how many were made.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "okaptest/raw_wire.h"

using wire_test::send_all;
using Clock = std::chrono::steady_clock;

/* Messages exchanged by the measurement, printed beside the rate. */
static long exchanged = 0;

static int dial(int port) {
    int fd = wire_test::loopback_connect(port, true);
    if (fd < 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

/* Reads until count end-of-message markers (3 1) have arrived. */
struct Reader {
    int fd = -1;
    char buf[65536];
    size_t pos = 0, len = 0;
    bool esc = false;
    bool messages(long count) {
        while (count > 0) {
            if (pos == len) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return false;
                pos = 0;
                len = static_cast<size_t>(n);
            }
            char c = buf[pos++];
            if (esc) {
                esc = false;
                if (c == 1) count--;
            } else if (c == 3) {
                esc = true;
            }
        }
        return true;
    }
    /* Waits for what arrives next and counts the messages it completes; -1 at the end. */
    long arrived() {
        if (pos == len) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return -1;
            pos = 0;
            len = static_cast<size_t>(n);
        }
        long count = 0;
        for (size_t i = pos; i < len; i++) {
            if (esc) {
                esc = false;
                if (buf[i] == 1) count++;
            } else if (buf[i] == 3) {
                esc = true;
            }
        }
        pos = len;
        return count;
    }
};

static const std::string kPayload = "\"ping-pong-payload\"";
static const std::string kCommand = wire_test::msg({"C", "1", "Diagnostics", "echo", kPayload});
static const std::string kReply = wire_test::msg({"R", "1", kPayload});

/* Opens a session: Hello first, since a proxying server sends its own only after the client's. */
static void session(int port, Reader & r) {
    r.fd = dial(port);
    send_all(r.fd, wire_test::msg({"E", "Locator", "Hello", "[]"}));
    r.messages(1);
}

/* One thread per connection, each sending a command and waiting for its reply in a loop. */
static double ping_pong_rate(std::vector<Reader> & readers, double seconds) {
    std::atomic<long> total{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (Reader & r : readers) {
        threads.emplace_back([&] {
            long n = 0;
            while (!stop) {
                if (!send_all(r.fd, kCommand) || !r.messages(1)) break;
                n++;
            }
            total += n;
            shutdown(r.fd, SHUT_RDWR);
        });
    }
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto & t : threads) t.join();
    for (Reader & r : readers) close(r.fd);
    exchanged = total;
    return total / std::chrono::duration<double>(Clock::now() - start).count();
}

/* Keeps <window> commands in flight: what arrives in one read is answered by as many new
 * commands in one write. */
static double windowed_rate(Reader & r, int window, long count) {
    auto start = Clock::now();
    std::string batch;
    for (int i = 0; i < window; i++) batch += kCommand;
    send_all(r.fd, batch);
    long sent = window;
    for (long done = 0; done < count;) {
        long k = r.arrived();
        if (k < 0) return 0;
        done += k;
        long more = std::min(k, count - sent);
        if (more <= 0) continue;
        batch.clear();
        for (long i = 0; i < more; i++) batch += kCommand;
        send_all(r.fd, batch);
        sent += more;
    }
    double rate = count / std::chrono::duration<double>(Clock::now() - start).count();
    exchanged = count;
    close(r.fd);
    return rate;
}

/* The baseline server: one thread serving every connection from one epoll loop, as brelt serves
 * them from one dispatch thread; each complete framed message is answered at once with a send of its own. */
struct BareServer {
    int port = 0;
    int listener = -1;
    int stop_fd = -1;
    std::thread loop;

    explicit BareServer(int clients) {
        listener = wire_test::loopback_listener(port, 128);
        stop_fd = eventfd(0, EFD_CLOEXEC);
        loop = std::thread([this, clients] { serve(clients); });
    }
    ~BareServer() {
        uint64_t one = 1;
        if (write(stop_fd, &one, sizeof one) < 0) perror("eventfd");
        loop.join();
        close(stop_fd);
        close(listener);
    }

    void serve(int clients) {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        std::vector<Reader> conns(static_cast<size_t>(clients));
        for (Reader & r : conns) {
            r.fd = accept(listener, nullptr, nullptr);
            wire_test::set_nodelay(r.fd);
            epoll_event ev{EPOLLIN, {.ptr = &r}};
            epoll_ctl(ep, EPOLL_CTL_ADD, r.fd, &ev);
        }
        epoll_event stop_ev{EPOLLIN, {.ptr = nullptr}};
        epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd, &stop_ev);
        epoll_event ready[64];
        for (;;) {
            int n = epoll_wait(ep, ready, 64, -1);
            for (int i = 0; i < n; i++) {
                Reader * r = static_cast<Reader *>(ready[i].data.ptr);
                if (r == nullptr || !answer(*r, ep)) {
                    if (r != nullptr) continue;
                    for (Reader & c : conns) close(c.fd);
                    close(ep);
                    return;
                }
            }
        }
    }

    /* Reads what is there and answers every message it completes; false once the peer is gone. */
    static bool answer(Reader & r, int ep) {
        ssize_t n = recv(r.fd, r.buf, sizeof r.buf, MSG_DONTWAIT);
        if (n <= 0) {
            epoll_ctl(ep, EPOLL_CTL_DEL, r.fd, nullptr);
            return false;
        }
        for (ssize_t i = 0; i < n; i++) {
            char c = r.buf[i];
            if (r.esc) {
                r.esc = false;
                if (c == 1 && !send_all(r.fd, kReply)) return false;
            } else if (c == 3) {
                r.esc = true;
            }
        }
        return true;
    }
};

static std::vector<Reader> connect_bare(int port, int clients) {
    std::vector<Reader> readers(static_cast<size_t>(clients));
    for (Reader & r : readers) r.fd = dial(port);
    return readers;
}

int main(int argc, char ** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s raw|echo|rawpipe|pipe ...\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    auto arg = [&](int i, double dflt) { return argc > i ? atof(argv[i]) : dflt; };
    double rate = 0;
    if (mode == "raw") {
        int clients = static_cast<int>(arg(2, 1));
        BareServer server(clients);
        std::vector<Reader> readers = connect_bare(server.port, clients);
        rate = ping_pong_rate(readers, arg(3, 2));
    } else if (mode == "echo") {
        /* Sessions are opened one after the other: the server's listen backlog is 16. */
        std::vector<Reader> readers(static_cast<size_t>(arg(3, 1)));
        for (Reader & r : readers) session(static_cast<int>(arg(2, 0)), r);
        rate = ping_pong_rate(readers, arg(4, 2));
    } else if (mode == "rawpipe") {
        BareServer server(1);
        std::vector<Reader> readers = connect_bare(server.port, 1);
        rate = windowed_rate(readers[0], static_cast<int>(arg(2, 100)), static_cast<long>(arg(3, 200000)));
    } else if (mode == "pipe") {
        Reader r;
        session(static_cast<int>(arg(2, 0)), r);
        rate = windowed_rate(r, static_cast<int>(arg(3, 100)), static_cast<long>(arg(4, 200000)));
    } else {
        fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    printf("%.0f %ld\n", rate, exchanged);
    return 0;
}
