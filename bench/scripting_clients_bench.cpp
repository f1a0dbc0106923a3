/* Scripting clients that come and go, end to end with real processes (a target brelt, a front
 * brelt -r with the qzcl stand-in, raw clients on loopback): connect-run-disconnect cycles per
 * second beside connect-echo-disconnect cycles of a proxied Diagnostics connection, and what the
 * front holds (threads, descriptors, resident memory) after a warm-up and after the cycles.
 * Usage: scripting_clients_bench [cycles] */
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "brelt_fixture.h"

using namespace brelt_test;
using Clock = std::chrono::steady_clock;

namespace {

struct Usage {
    int threads = 0;
    int fds = 0;
    long rss_kb = 0;
};

Usage usage_of(pid_t pid) {
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") status >> u.threads;
        else if (key == "VmRSS:") status >> u.rss_kb;
        status.ignore(1 << 20, '\n');
    }
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR * d = opendir(fd_dir.c_str())) {
        while (dirent * e = readdir(d)) {
            if (e->d_name[0] != '.') u.fds++;
        }
        closedir(d);
    }
    return u;
}

/* The usage once the thread and descriptor counts held still for half a second. */
Usage settled(pid_t pid) {
    Usage last = usage_of(pid);
    for (int same = 0, i = 0; same < 10 && i < 400; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Usage now = usage_of(pid);
        same = now.threads == last.threads && now.fds == last.fds ? same + 1 : 0;
        last = now;
    }
    return last;
}

/* Reads up to the front's Hello; Locator events of the front (a peer's heartbeat) may come first. */
bool read_hello(Client & wire) {
    for (;;) {
        Message m = wire.read();
        if (!m.ok || m.eos || m.at(0) != "E") return false;
        if (m.at(2) == "Hello") return true;
    }
}

/* One connection: Hello, one command, close. A run's reply has its error first; an echo's reply
 * is the echoed text. */
void cycle(int port, const std::string & service, const std::string & name, std::initializer_list<std::string> args) {
    Client wire;
    if (!wire.connect_tcp(port) || !wire.hello("[]") || !read_hello(wire)) {
        fprintf(stderr, "cannot open a session for %s.%s\n", service.c_str(), name.c_str());
        exit(1);
    }
    if (!wire.command("1", service, name, args)) exit(1);
    Message m = wire.read_reply("1");
    if (!m.ok || (service != "Diagnostics" && !m.at(2).empty())) {
        fprintf(stderr, "%s.%s failed: %s\n", service.c_str(), name.c_str(), m.at(2).c_str());
        exit(1);
    }
}

void run_cycle(int port) { cycle(port, "ZEDIRavuro", "run", {"[\"x = 6 * 7\"]", "{}"}); }
void echo_cycle(int port) { cycle(port, "Diagnostics", "echo", {"\"x\""}); }

template <typename Fn>
double cycles_per_second(int n, Fn fn) {
    auto start = Clock::now();
    for (int i = 0; i < n; i++) fn();
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

void print_usage(const char * when, const Usage & u) {
    printf("front %s: %d threads, %d descriptors, %ld kB resident\n", when, u.threads, u.fds, u.rss_kb);
}

} // namespace

int main(int argc, char ** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 500;
    setenv("OKAP_PYTHON_PATH", QZCL_PACKAGE_DIR, 1);
    Process target, front;
    if (!target.start_server() ||
        !front.start_server({"-r", "TCP:127.0.0.1:" + std::to_string(target.port), "-l", "0"})) {
        fprintf(stderr, "cannot start the servers\n");
        return 1;
    }
    int port = front.port;
    for (int i = 0; i < 30; i++) {
        run_cycle(port);
        echo_cycle(port);
    }
    Usage warm = settled(front.pid());
    double echo_rate = cycles_per_second(n, [&] { echo_cycle(port); });
    double run_rate = cycles_per_second(n, [&] { run_cycle(port); });
    Usage after = settled(front.pid());
    printf("connect-run-disconnect: %.1f cycles/s over %d; proxied connect-echo-disconnect: %.1f cycles/s; "
           "ratio %.3f\n", run_rate, n, echo_rate, run_rate / echo_rate);
    print_usage("after the warm-up", warm);
    std::string when = "after " + std::to_string(n) + " cycles of each";
    print_usage(when.c_str(), after);
    printf("resident growth: %ld kB (%.1f kB per script client)\n", after.rss_kb - warm.rss_kb,
           static_cast<double>(after.rss_kb - warm.rss_kb) / n);
    return 0;
}
