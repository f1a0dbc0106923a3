// How long one user's redirects hold the other clients of brelt: K clients redirect, one after
// another, to an agent whose Hello lists 1024 services and stay; a probe client asks for echoes
// meanwhile. Per K it prints the longest probe wait during the last redirects, the mean time of
// one redirect (command to new Hello) and the dispatch thread's CPU time per redirect, then the
// longest probe wait while all K leave at once and the time until brelt is back at its
// descriptors. The costs of a redirect and of a close should not grow with K.
// Usage: tcf_proxy_stall [brelt path] [K...]   (default K: 25 50 100 200 300)
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/* The brelt the fixture starts: the one built beside the bench, or the one named on the command
 * line (an older build, to compare). */
static const char* brelt_path = BRELT_DEFAULT_PATH;
#define BRELT_PATH brelt_path

#include "brelt_fixture.h"
#include "fake_agent.h"
#include "okaptest/process_usage.h"

using namespace brelt_test;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

/* Nanoseconds the dispatch thread (the main thread) of pid has run. */
long long dispatch_ns(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    long long ns = 0;
    f >> ns;
    return ns;
}

/* Echo round trips every 2 ms on a thread of its own; the longest wait since the last reset. */
class Probe {
public:
    explicit Probe(int port) {
        ok = !open_session(client_, port).empty();
        if (ok) thread_ = std::thread([this] { run(); });
    }
    ~Probe() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double longest() {
        std::lock_guard<std::mutex> g(m_);
        double waiting = asked_ ? ms_between(at_, Clock::now()) : 0;
        return std::max(longest_, waiting);
    }
    void reset() {
        std::lock_guard<std::mutex> g(m_);
        longest_ = 0;
    }
    bool ok = false;

private:
    void run() {
        for (long i = 0; !stop_; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            {
                std::lock_guard<std::mutex> g(m_);
                asked_ = true;
                at_ = Clock::now();
            }
            std::string t = std::to_string(i);
            client_.command(t, "Diagnostics", "echo", {"\"p\""});
            Message m = client_.read_reply(t, 120000);
            std::lock_guard<std::mutex> g(m_);
            asked_ = false;
            longest_ = std::max(longest_, ms_between(at_, Clock::now()));
            if (!m.ok) return;
        }
    }
    Client client_;
    std::mutex m_;
    bool asked_ = false;
    Clock::time_point at_;
    double longest_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void run(int clients) {
    FakeAgent agent(FakeAgent::Mode::Hello, services_list(1024));
    Process front;
    if (!front.start_server()) {
        fprintf(stderr, "cannot start %s\n", brelt_path);
        exit(1);
    }
    int fds_before = okaptest::settledUsage(front.pid()).fds;
    Probe probe(front.port);
    std::string peer = "{\"Host\":\"127.0.0.1\",\"Port\":\"" + std::to_string(agent.port) + "\"}";
    std::vector<std::unique_ptr<Client>> held;
    const int measured = std::min(clients, 25);
    double redirect_ms = 0;
    long long cpu_before = 0;
    for (int i = 0; i < clients; i++) {
        if (i == clients - measured) {
            probe.reset();
            cpu_before = dispatch_ns(front.pid());
        }
        auto c = std::make_unique<Client>();
        if (open_session(*c, front.port).empty()) exit(1);
        Clock::time_point t0 = Clock::now();
        c->command("1", "Locator", "redirect", {peer});
        if (c->read_reply("1", 120000).at(2) != "" || c->read(120000).at(2) != "Hello") exit(1);
        if (i >= clients - measured) redirect_ms += ms_between(t0, Clock::now());
        held.push_back(std::move(c));
    }
    double stall_redirect = probe.longest();
    double cpu_ms = (dispatch_ns(front.pid()) - cpu_before) / 1e6 / measured;
    probe.reset();
    Clock::time_point t0 = Clock::now();
    held.clear();
    okaptest::waitForUsage(
        front.pid(), [&](const okaptest::ProcessUsage& u) { return u.fds <= fds_before + 1; }, 300);
    double leave_ms = ms_between(t0, Clock::now());
    double stall_leave = probe.longest();
    printf("%5d %12.1f %12.2f %12.2f %12.1f %12.1f\n", clients, stall_redirect, redirect_ms / measured,
           cpu_ms, stall_leave, leave_ms);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int first_k = 1;
    if (argc > 1 && (argv[1][0] < '0' || argv[1][0] > '9')) {
        brelt_path = argv[1];
        first_k = 2;
    }
    std::vector<int> ks;
    for (int i = first_k; i < argc; i++) ks.push_back(atoi(argv[i]));
    if (ks.empty()) ks = {25, 50, 100, 200, 300};
    printf("    K  stall/redir ms  redirect ms  cpu/redir ms  stall/leave ms  leave ms\n");
    for (int k : ks) run(k);
    return 0;
}
