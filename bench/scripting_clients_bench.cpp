/* Scripting clients that come and go, end to end with real processes (a target brelt, a front
 * brelt -r with the qzcl stand-in, raw clients on loopback): connect-run-disconnect cycles per
 * second beside connect-echo-disconnect cycles of a proxied Diagnostics connection, and what the
 * front holds (threads, descriptors, resident memory) after a warm-up and after the cycles.
 * Usage: scripting_clients_bench [cycles] */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "okaptest/process_usage.h"
#include "script_front.h"

using script_front::Message;
using Clock = std::chrono::steady_clock;

namespace {

/* One connection: Hello, one command, close. A run's reply has its error first; an echo's reply
 * is the echoed text. */
void cycle(int port, const std::string & service, const std::string & name, std::initializer_list<std::string> args) {
    script_front::FrontClient client;
    if (!client.open(port)) {
        fprintf(stderr, "cannot open a session for %s.%s: %s\n", service.c_str(), name.c_str(), client.failure.c_str());
        exit(1);
    }
    Message m = client.call(service, name, args);
    if (!m.ok || (service != "Diagnostics" && !m.at(2).empty())) {
        fprintf(stderr, "%s.%s failed: %s\n", service.c_str(), name.c_str(), m.ok ? m.at(2).c_str() : "no reply");
        exit(1);
    }
}

void run_cycle(int port) { cycle(port, script_front::kService, "run", {"[\"x = 6 * 7\"]", "{}"}); }
void echo_cycle(int port) { cycle(port, "Diagnostics", "echo", {"\"x\""}); }

template <typename Fn>
double cycles_per_second(int n, Fn fn) {
    auto start = Clock::now();
    for (int i = 0; i < n; i++) fn();
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

void print_usage(const char * when, const okaptest::ProcessUsage & u) {
    printf("front %s: %d threads, %d descriptors, %ld kB resident\n", when, u.threads, u.fds, u.rssKb);
}

} // namespace

int main(int argc, char ** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 500;
    script_front::Process target, front;
    if (!script_front::start_servers(target, front, QZCL_PACKAGE_DIR)) {
        fprintf(stderr, "cannot start the servers\n");
        return 1;
    }
    int port = front.port;
    for (int i = 0; i < 30; i++) {
        run_cycle(port);
        echo_cycle(port);
    }
    okaptest::ProcessUsage warm = okaptest::settledUsage(front.pid());
    double echo_rate = cycles_per_second(n, [&] { echo_cycle(port); });
    double run_rate = cycles_per_second(n, [&] { run_cycle(port); });
    okaptest::ProcessUsage after = okaptest::settledUsage(front.pid());
    printf("connect-run-disconnect: %.1f cycles/s over %d; proxied connect-echo-disconnect: %.1f cycles/s; "
           "ratio %.3f\n", run_rate, n, echo_rate, run_rate / echo_rate);
    print_usage("after the warm-up", warm);
    std::string when = "after " + std::to_string(n) + " cycles of each";
    print_usage(when.c_str(), after);
    printf("resident growth: %ld kB (%.1f kB per script client)\n", after.rssKb - warm.rssKb,
           static_cast<double>(after.rssKb - warm.rssKb) / n);
    return 0;
}
