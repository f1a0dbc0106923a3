// Round trips of Diagnostics echo against brelt, beside a raw TCP ping-pong of the same message
// size in the same run: one client, 64 clients, pipelined echoes, and the proxied round trip.
// Usage: tcf_svc_echo <mode> <port> [seconds]; modes: raw, echo1, echo64, pipelined.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "raw_wire.h"

using wire_test::send_all;
using Clock = std::chrono::steady_clock;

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
    int fd;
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
};

static const std::string kPayload = "\"ping-pong-payload\"";

static int session(int port, Reader & r) {
    int fd = dial(port);
    r.fd = fd;
    /* Hello first: a proxying server sends its own only after the client's. */
    send_all(fd, wire_test::msg({"E", "Locator", "Hello", "[]"}));
    r.messages(1);
    return fd;
}

static double echo_rate(int port, int clients, double seconds) {
    std::atomic<long> total{0};
    std::atomic<bool> stop{false};
    /* Sessions are opened one after the other first: the server's listen backlog is 16. */
    std::vector<Reader> readers(static_cast<size_t>(clients));
    for (Reader & r : readers) session(port, r);
    std::vector<std::thread> threads;
    for (Reader & r : readers) {
        threads.emplace_back([&] {
            std::string cmd = wire_test::msg({"C", "1", "Diagnostics", "echo", kPayload});
            long n = 0;
            while (!stop) {
                if (!send_all(r.fd, cmd) || !r.messages(1)) break;
                n++;
            }
            total += n;
            close(r.fd);
        });
    }
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto & t : threads) t.join();
    return total / std::chrono::duration<double>(Clock::now() - start).count();
}

static double pipelined_rate(int port, long count) {
    Reader r;
    int fd = session(port, r);
    std::string batch;
    const long per_batch = 1000;
    for (long i = 0; i < per_batch; i++) batch += wire_test::msg({"C", std::to_string(i), "Diagnostics", "echo", kPayload});
    auto start = Clock::now();
    std::thread writer([&] {
        for (long done = 0; done < count; done += per_batch) send_all(fd, batch);
    });
    r.messages(count);
    writer.join();
    double rate = count / std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return rate;
}

/* The baseline: a plain C echo of the same framed message over loopback TCP. */
static double raw_rate(double seconds) {
    int port = 0;
    int ls = wire_test::loopback_listener(port);
    std::string msg = wire_test::msg({"C", "1", "Diagnostics", "echo", kPayload});
    std::string reply = wire_test::msg({"R", "1", kPayload});
    std::thread server([&] {
        int fd = accept(ls, nullptr, nullptr);
        wire_test::set_nodelay(fd);
        Reader r{fd};
        while (r.messages(1)) {
            if (!send_all(fd, reply)) break;
        }
        close(fd);
    });
    int fd = dial(port);
    Reader r{fd};
    long n = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        send_all(fd, msg);
        r.messages(1);
        n++;
    }
    double rate = n / std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    server.join();
    close(ls);
    return rate;
}

int main(int argc, char ** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s raw|echo1|echo64|pipelined [port] [seconds]\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    int port = argc > 2 ? atoi(argv[2]) : 0;
    double seconds = argc > 3 ? atof(argv[3]) : 2.0;
    double rate = 0;
    if (mode == "raw") rate = raw_rate(seconds);
    else if (mode == "echo1") rate = echo_rate(port, 1, seconds);
    else if (mode == "echo64") rate = echo_rate(port, 64, seconds);
    else if (mode == "pipelined") rate = pipelined_rate(port, 200000);
    printf("%.0f\n", rate);
    return 0;
}
