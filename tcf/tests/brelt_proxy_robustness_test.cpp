// Black-box robustness tests of the proxy and the Locator redirect against hostile clients and
// targets: an agent whose Hello lists the most services allowed, an agent that never sends its
// Hello, one that never accepts, a redirect back to the server itself (directly or through a relay)
// and floods of commands that a traffic-log filter follows. None of them may hold other clients
// for long, and nothing they made may stay once they have gone: brelt's threads, descriptors and
// memory are checked after the clients leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/syscall.h>

#include "asyncreq.h"
#include "brelt_fixture.h"
#include "client_connect.h"
#include "fake_agent.h"
#include "locator.h"
#include "okaptest/process_usage.h"
#include "protocol.h"
#include "proxy.h"
#include "proxy_filter.h"

using namespace brelt_test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
/* The sanitizer keeps freed memory in quarantine: resident memory says nothing there (the
 * optimised build checks it). */
constexpr bool kResidentMeasured = false;
#else
constexpr bool kResidentMeasured = true;
#endif

/* What "held for a few milliseconds" is allowed to take here, generously: the machine is shared
 * and the tests also run under the sanitizer. The faults these tests guard against held other
 * clients for whole seconds. */
constexpr long kStallLimitMs = 400;

/* Resident memory a server may keep once its clients have gone (heap it has not handed back). */
constexpr long kKeptKiB = 8L << 10;

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

std::string peer_object(const std::string & host, int port) {
    return "{\"TransportName\":\"TCP\",\"Host\":\"" + host + "\",\"Port\":\"" + std::to_string(port) + "\"}";
}

/* Asks brelt for echoes on a thread of its own, a few milliseconds apart, and records the longest
 * wait for an answer since the last reset: how long other clients were held meanwhile. */
class Prober {
public:
    explicit Prober(int port) {
        if (open_session(client_, port).empty()) return;
        ok_ = true;
        thread_ = std::thread([this] { run(); });
    }

    ~Prober() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    bool ok() const {
        return ok_ && !failed_.load();
    }

    /* The longest wait since the last reset, a wait still going on included. */
    long longest_ms() {
        std::lock_guard<std::mutex> guard(mutex_);
        long waiting = asked_ ? ms_since(asked_at_) : 0;
        return std::max(longest_, waiting);
    }

    void reset() {
        std::lock_guard<std::mutex> guard(mutex_);
        longest_ = 0;
    }

private:
    void run() {
        for (long i = 0;; i++) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                /* Paces the probes so that they do not load the server themselves. */
                if (wake_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stop_; })) return;
                asked_ = true;
                asked_at_ = Clock::now();
            }
            std::string token = std::to_string(i);
            Message m;
            if (client_.command(token, "Diagnostics", "echo", {"\"p\""})) m = client_.read_reply(token, 60000);
            std::lock_guard<std::mutex> guard(mutex_);
            asked_ = false;
            longest_ = std::max(longest_, ms_since(asked_at_));
            if (!m.ok) {
                failed_ = true;
                return;
            }
        }
    }

    Client client_;
    bool ok_ = false;
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool asked_ = false;
    Clock::time_point asked_at_;
    long longest_ = 0;
    std::thread thread_;
};

/* A brelt on 127.0.0.1 and what it held once start-up was done. */
struct Front {
    Process process;
    okaptest::ProcessUsage before;

    bool start(std::vector<std::string> args = {}) {
        if (!process.start_server(std::move(args))) return false;
        before = okaptest::settledUsage(process.pid());
        return true;
    }

    /* Waits until brelt holds no more descriptors than at the start (plus those of clients still
     * connected), no more threads than the idle workers it may keep besides, and (where it is
     * measured) has handed back the memory its clients took; the last reading. */
    okaptest::ProcessUsage back_to_start(int clients_left = 0) {
        auto back = [&](const okaptest::ProcessUsage & u) {
            return u.fds <= before.fds + clients_left && u.threads <= max_threads() &&
                   (!kResidentMeasured || u.rssKb - before.rssKb < kKeptKiB);
        };
        return okaptest::waitForUsage(process.pid(), back, kWaitMs / 1000.0);
    }

    int max_threads() const {
        return before.threads + ASYNC_MAX_IDLE_WORKERS;
    }

    /* Threads of brelt blocked in a connect now. */
    int connecting() {
        return okaptest::threadsInSyscall(process.pid(), {SYS_connect});
    }

    int port() const {
        return process.port;
    }
};

/* A client with its Hello exchanged; false when that failed. */
bool session(Client & c, int port) {
    return !open_session(c, port).empty();
}

/* Sends a redirect to the peer object and returns the reply's error field ("" on success), or
 * "no reply" when none came within the limit. */
std::string redirect(Client & c, const std::string & peer, int timeout_ms = kWaitMs) {
    if (!c.command("r", "Locator", "redirect", {peer})) return "no reply";
    Message m = c.read_reply("r", timeout_ms);
    return m.ok && !m.eos ? m.at(2) : "no reply";
}

bool echoes(Client & c) {
    if (!c.command("e", "Diagnostics", "echo", {"\"x\""})) return false;
    return c.read_reply("e").at(2) == "\"x\"";
}

/* ---- service names and channels are found without walking global lists ---- */

/* Nanoseconds brelt's dispatch thread (its main thread) has run. */
long long dispatch_ns(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    long long ns = 0;
    f >> ns;
    return ns;
}

/* What a redirect or a client's departure costs brelt is the same whatever the other clients hold:
 * the dispatch thread spends about as long on a group of them with many redirected clients held as
 * with few, and another client is not held meanwhile. Each client is redirected to an agent whose
 * Hello lists the most services allowed. */
TEST(ProxyLoad, RedirectsAndDeparturesCostTheSameWhateverOtherClientsHold) {
    constexpr int kClients = 300;
    constexpr int kGroup = 30;  /* redirects or departures measured together */
    constexpr int kWarmUp = 10; /* the first redirects set up what all later ones share */
    constexpr long long kSlackNs = 20000000;
    FakeAgent agent(FakeAgent::Mode::Hello, services_list(PROTOCOL_MAX_HELLO_SERVICES));
    Front front;
    ASSERT_TRUE(front.start());
    const pid_t pid = front.process.pid();
    Prober probe(front.port());
    ASSERT_TRUE(probe.ok());
    const std::string peer = peer_object("127.0.0.1", agent.port);
    std::vector<std::unique_ptr<Client>> clients;
    /* Redirects clients until n are held; the dispatch thread's time for it. */
    auto redirect_up_to = [&](size_t n) {
        long long start = dispatch_ns(pid);
        while (clients.size() < n) {
            auto c = std::make_unique<Client>();
            EXPECT_TRUE(session(*c, front.port()));
            EXPECT_EQ("", redirect(*c, peer));
            Message hello = c->read();
            EXPECT_NE(std::string::npos, hello.at(3).find("\"Svc1023\"")) << hello.at(2);
            clients.push_back(std::move(c));
        }
        return dispatch_ns(pid) - start;
    };
    /* The last clients leave until n are held; the dispatch thread's time until their sockets and
     * their targets' are closed (the prober keeps one). */
    auto leave_down_to = [&](size_t n) {
        long long start = dispatch_ns(pid);
        clients.resize(n);
        int fds = front.before.fds + 1 + 2 * static_cast<int>(n);
        okaptest::waitForUsage(
            pid, [&](const okaptest::ProcessUsage & u) { return u.fds <= fds; }, kWaitMs / 1000.0);
        return dispatch_ns(pid) - start;
    };
    redirect_up_to(kWarmUp);
    long long few_redirects = redirect_up_to(kWarmUp + kGroup);
    long long few_departures = leave_down_to(kWarmUp);
    redirect_up_to(kClients - kGroup);
    probe.reset();
    long long many_redirects = redirect_up_to(kClients);
    long while_redirecting = probe.longest_ms();
    long long many_departures = leave_down_to(kClients - kGroup);
    leave_down_to(0);
    ASSERT_FALSE(HasFailure());
    /* The figures, in the test's XML report. */
    RecordProperty("redirects_with_few_ns", std::to_string(few_redirects));
    RecordProperty("redirects_with_many_ns", std::to_string(many_redirects));
    RecordProperty("departures_with_few_ns", std::to_string(few_departures));
    RecordProperty("departures_with_many_ns", std::to_string(many_departures));
    RecordProperty("longest_wait_ms", std::to_string(while_redirecting));
    EXPECT_LT(many_redirects, 3 * few_redirects + kSlackNs)
        << "ns for " << kGroup << " redirects with " << kClients - kGroup << " clients held, against " << few_redirects
        << " with " << kWarmUp << " held";
    EXPECT_LT(many_departures, 3 * few_departures + kSlackNs)
        << "ns for " << kGroup << " departures with " << kClients - kGroup << " clients held, against "
        << few_departures << " with " << kWarmUp << " held";
    EXPECT_LT(while_redirecting, kStallLimitMs) << "another client was held while clients redirected";
    EXPECT_TRUE(probe.ok());
    okaptest::ProcessUsage after = front.back_to_start(1); /* the prober stays */
    EXPECT_LE(after.fds, front.before.fds + 1);
    EXPECT_LE(after.threads, front.max_threads());
    if (kResidentMeasured) {
        EXPECT_LT(after.rssKb - front.before.rssKb, kKeptKiB) << "KiB kept after the clients left";
    }
}

/* ---- every outgoing connection has a deadline and ends with its client ---- */

TEST(ProxyDeadlines, ClientsThatLeaveBeforeTheTargetAnswersLeaveNothing) {
    constexpr int kClients = 100;
    const struct {
        const char * name;
        FakeAgent::Mode mode;
        bool replied; /* whether the redirect is answered before the client leaves */
    } cases[] = {
        {"target never sends its Hello", FakeAgent::Mode::Silent, true},
        {"target never accepts", FakeAgent::Mode::NeverAccepts, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent(c.mode);
        Front front;
        ASSERT_TRUE(front.start());
        const std::string peer = peer_object("127.0.0.1", agent.port);
        for (int i = 0; i < kClients; i++) {
            Client client;
            ASSERT_TRUE(session(client, front.port())) << i;
            if (c.replied) {
                ASSERT_EQ("", redirect(client, peer)) << i;
            } else {
                ASSERT_TRUE(client.command("r", "Locator", "redirect", {peer})) << i;
            }
        }
        /* Their outgoing connections end with them, whatever they were waiting for; nothing waits
         * for a deadline or for the agent to give up. */
        okaptest::ProcessUsage after = front.back_to_start();
        EXPECT_LE(after.fds, front.before.fds);
        EXPECT_LE(after.threads, front.max_threads());
        EXPECT_EQ(0, front.connecting()) << "threads still wait in a connect";
        if (kResidentMeasured) {
            EXPECT_LT(after.rssKb - front.before.rssKb, kKeptKiB) << "KiB kept";
        }
    }
}

TEST(ProxyDeadlines, ATargetThatDoesNotAnswerInTimeIsGivenUp) {
    const struct {
        const char * name;
        FakeAgent::Mode mode;
        unsigned deadline_ms;
    } cases[] = {
        {"target never accepts", FakeAgent::Mode::NeverAccepts, CLIENT_CONNECT_DEADLINE_MS},
        {"target never sends its Hello", FakeAgent::Mode::Silent, PROXY_HELLO_DEADLINE_MS},
    };
    /* Both at once: each waits out its deadline. */
    std::vector<std::thread> runs;
    std::vector<std::string> failures(std::size(cases));
    for (size_t k = 0; k < std::size(cases); k++) {
        runs.emplace_back([&, k] {
            const auto & c = cases[k];
            FakeAgent agent(c.mode);
            Front front;
            Client client;
            if (!front.start() || !session(client, front.port())) {
                failures[k] = "no session";
                return;
            }
            const int limit_ms = static_cast<int>(c.deadline_ms) + kWaitMs;
            std::string error = redirect(client, peer_object("127.0.0.1", agent.port), limit_ms);
            if (c.mode == FakeAgent::Mode::NeverAccepts) {
                /* The redirect fails with a time-out; the client's connection goes on. */
                if (error.find("\"AltCode\":10060") == std::string::npos) {
                    failures[k] = "reply: " + error;
                } else if (!echoes(client)) {
                    failures[k] = "no echo after the failed redirect";
                }
            } else {
                /* The redirect succeeded; the Hello never comes, and the client is closed with the
                 * reason once the deadline has passed: the end of stream, then the error. */
                Message end = client.read(limit_ms);
                Message why = client.read();
                if (error != "" || !end.eos || why.at(0).find("no Hello") == std::string::npos)
                    failures[k] = "redirect: " + error + ", end: " + why.at(0);
            }
            client.close_socket();
            okaptest::ProcessUsage after = front.back_to_start();
            if (after.fds > front.before.fds || after.threads > front.max_threads())
                failures[k] += " and it kept threads or descriptors";
        });
    }
    for (std::thread & t : runs) t.join();
    for (size_t k = 0; k < std::size(cases); k++) EXPECT_EQ("", failures[k]) << cases[k].name;
}

/* ---- a redirect back to the server itself ---- */

TEST(ProxyLoop, RedirectToTheServerItselfIsRefused) {
    Front front;
    ASSERT_TRUE(front.start());
    const std::string port = std::to_string(front.port());
    const struct {
        const char * name;
        std::string peer;
    } targets[] = {
        {"its address", peer_object("127.0.0.1", front.port())},
        {"a name of it", peer_object("localhost", front.port())},
        {"the any-address", peer_object("0.0.0.0", front.port())},
        {"its published peer", "\"TCP:127.0.0.1:" + port + "\""},
    };
    for (const auto & target : targets) {
        Client c;
        ASSERT_TRUE(session(c, front.port()));
        std::string error = redirect(c, target.peer);
        EXPECT_NE(std::string::npos, error.find("proxy loop")) << target.name << ": " << error;
        EXPECT_TRUE(echoes(c)) << target.name << ": the client's connection must go on";
    }
    okaptest::ProcessUsage after = front.back_to_start();
    EXPECT_LE(after.fds, front.before.fds);
}

TEST(ProxyLoop, ARedirectChainBackThroughTheServerIsBounded) {
    Front front;
    ASSERT_TRUE(front.start());
    /* A relay leads back to the server through an address that is not its own, so every redirect
     * to it adds a hop inside the server. */
    Relay relay(front.port());
    const std::string peer = peer_object("127.0.0.1", relay.port);
    Client c;
    ASSERT_TRUE(session(c, front.port()));
    for (int i = 1; i <= PROXY_MAX_REDIRECTS; i++) {
        ASSERT_EQ("", redirect(c, peer)) << "redirect " << i;
        ASSERT_EQ("Hello", c.read().at(2)) << "redirect " << i;
    }
    std::string error = redirect(c, peer);
    EXPECT_NE(std::string::npos, error.find("At most")) << error;
    EXPECT_TRUE(echoes(c)) << "the chain built so far still serves the client";
    c.close_socket();
    okaptest::ProcessUsage after = front.back_to_start();
    EXPECT_LE(after.fds, front.before.fds) << "hops of the chain stayed";
}

TEST(ProxyLoop, APeerObjectWithTooManyAttributesIsRefusedThroughTheProxyToo) {
    /* The proxy reads a redirect's peer object with the Locator's bounded reader: more attributes
     * than LOCATOR_MAX_PEER_ATTRS end the message with 0x20004, as they do without a proxy. */
    FakeAgent agent(FakeAgent::Mode::Hello, "[\"Locator\"]");
    Front front;
    ASSERT_TRUE(front.start({"-r", "TCP:127.0.0.1:" + std::to_string(agent.port)}));
    Client c;
    ASSERT_TRUE(c.connect_tcp(front.port()));
    ASSERT_TRUE(c.hello());
    ASSERT_EQ("Hello", c.read().at(2));
    std::string peer = "{";
    for (int i = 0; i <= LOCATOR_MAX_PEER_ATTRS; i++) peer += (i ? ",\"a" : "\"a") + std::to_string(i) + "\":\"x\"";
    peer += "}";
    ASSERT_TRUE(c.command("r", "Locator", "redirect", {peer}));
    Message end = c.read();
    EXPECT_TRUE(end.eos) << end.at(0);
    EXPECT_NE(std::string::npos, c.read().at(0).find("\"Code\":4")) << "the closing error";
    c.close_socket();
    okaptest::ProcessUsage after = front.back_to_start();
    EXPECT_LE(after.fds, front.before.fds);
}

/* ---- traffic-log filter entries ---- */

TEST(ProxyLoad, FilteredCommandsWhoseRepliesNeverComeOrSayNKeepNothing) {
    constexpr int kCommands = 300000;
    const struct {
        const char * name;
        FakeAgent::Mode mode;
    } cases[] = {
        {"every command answered N", FakeAgent::Mode::HelloAnswersN},
        {"no command answered", FakeAgent::Mode::Hello},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent(c.mode, "[\"FileSystem\"]");
        Front front;
        ASSERT_TRUE(front.start({"-r", "TCP:127.0.0.1:" + std::to_string(agent.port)}));
        Client client;
        ASSERT_TRUE(client.connect_tcp(front.port()));
        ASSERT_TRUE(client.hello());
        ASSERT_EQ("Hello", client.read().at(2));
        /* The built-in filter "tr10,C,FileSystem,read" follows each of these to its reply. */
        std::string batch;
        int in_batch = 0;
        for (int i = 0; i < kCommands; i++) {
            batch += frame(fields({"C", std::to_string(i), "FileSystem", "read", "\"h\"", "0", "1"}));
            in_batch++;
            if (batch.size() < (1u << 20) && i + 1 < kCommands) continue;
            std::thread writer([&] { EXPECT_TRUE(client.send_raw(batch)); });
            /* The answers are read while the batch goes out, so neither side's buffers fill. */
            for (int k = 0; c.mode == FakeAgent::Mode::HelloAnswersN && k < in_batch; k++) {
                Message m = client.read();
                if (!m.ok || m.at(0) != "N") {
                    ADD_FAILURE() << "command " << i << ": " << m.at(0);
                    break;
                }
            }
            writer.join();
            batch.clear();
            in_batch = 0;
        }
        okaptest::ProcessUsage held = okaptest::processUsage(front.process.pid());
        if (kResidentMeasured) {
            EXPECT_LT(held.rssKb - front.before.rssKb, kKeptKiB) << "KiB held for the commands";
        }
        client.close_socket();
        okaptest::ProcessUsage after = front.back_to_start();
        EXPECT_LE(after.fds, front.before.fds);
    }
}

} // namespace
