// Round trips of Diagnostics echo against brelt, beside a raw TCP ping-pong of the same message
// size in the same run: one client, 64 clients, pipelined echoes, and the proxied round trip.
// Usage: tcf_svc_echo <mode> <port> [seconds]; modes: raw, echo1, echo64, pipelined.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

using Clock = std::chrono::steady_clock;

static int dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

static bool send_all(int fd, const std::string & s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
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

static std::string message(const std::vector<std::string> & fields) {
    std::string s;
    for (const std::string & f : fields) {
        s += f;
        s += '\0';
    }
    s += "\x03\x01";
    return s;
}

static const std::string kPayload = "\"ping-pong-payload\"";

static int session(int port, Reader & r) {
    int fd = dial(port);
    r.fd = fd;
    /* Hello first: a proxying server sends its own only after the client's. */
    send_all(fd, message({"E", "Locator", "Hello", "[]"}));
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
            std::string cmd = message({"C", "1", "Diagnostics", "echo", kPayload});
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
    for (long i = 0; i < per_batch; i++) batch += message({"C", std::to_string(i), "Diagnostics", "echo", kPayload});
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
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(ls, 1);
    socklen_t len = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);
    std::string msg = message({"C", "1", "Diagnostics", "echo", kPayload});
    std::string reply = message({"R", "1", kPayload});
    std::thread server([&] {
        int fd = accept(ls, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
