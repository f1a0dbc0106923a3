// Black-box robustness tests: one client's abuse (a large congestion level, a message that never
// ends, a stalled half message, a storm of short connections, messages that would make the server
// work or allocate without bound, output it never reads, also once its input has ended) must not
// keep brelt from answering another client. Each test runs with its clients on TCP and on a named
// pipe: the bounds hold for both.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>

#include "brelt_fixture.h"
#include "okaptest/process_usage.h"
#include "okaptest/temp_dir.h"
#include "okaptest/wait_for.h"
#include "pipe_client.h"

using namespace brelt_test;

namespace {

enum class Transport { Tcp, Pipe };

class Robustness : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        pipe_name = "//./pipe/brelt-robust-" + std::to_string(getpid());
        ASSERT_TRUE(server.start_server({"-s", "PIPE:;PipeName=" + pipe_name, "-L", log_path}));
    }

    /* Connects on the transport under test, exchanges Hello; false on failure. */
    bool session(Client & c) {
        if (GetParam() == Transport::Tcp) return !open_session(c, server.port).empty();
        if (!connect_pipe(c, pipe_name)) return false;
        Message m = c.read();
        return m.ok && m.at(2) == "Hello" && c.hello();
    }

    /* Connects without waiting for the server's Hello. */
    bool connect(Client & c) {
        return GetParam() == Transport::Tcp ? c.connect_tcp(server.port) : connect_pipe(c, pipe_name);
    }

    std::string log() {
        std::ifstream f(log_path);
        std::stringstream text;
        text << f.rdbuf();
        return text.str();
    }

    /* A well-behaved client's round trips, each within the fixture's time limit. */
    void expect_answers(int rounds) {
        Client c;
        ASSERT_TRUE(session(c));
        for (int i = 0; i < rounds; i++) {
            std::string token = std::to_string(i);
            ASSERT_TRUE(c.command(token, "Diagnostics", "echo", {"\"" + token + "\""}));
            Message m = c.read_reply(token);
            ASSERT_TRUE(m.ok) << "no answer to round " << i;
            ASSERT_EQ("\"" + token + "\"", m.at(2));
        }
    }

    /* The server's resident memory in MiB. */
    long resident_mib() { return okaptest::processUsage(server.pid()).rssKb / 1024; }

    okaptest::TempDir dir{"brelt-robust"};
    const std::string log_path = dir / "log";
    std::string pipe_name;
    Process server;
};

#if defined(__SANITIZE_ADDRESS__)
/* The sanitizer keeps freed memory in quarantine and shadows what is live: resident memory says
 * nothing about the bound or about what went back to the system there (the optimised build checks). */
constexpr bool kResidentMeasured = false;
#else
constexpr bool kResidentMeasured = true;
#endif
constexpr long kSlackMib = 96;
constexpr long kGlobalBoundMib = 256; /* what all channels may buffer together */

bool overflow(const std::string & error) { return error.find("\"Code\":4") != std::string::npos; }

TEST_P(Robustness, CongestionLevelOfOneClientDelaysOnlyThatClient) {
    Client abuser;
    ASSERT_TRUE(session(abuser));
    ASSERT_TRUE(abuser.send(fields({"F", "100"})));
    std::atomic<bool> stop{false};
    std::thread t([&] {
        /* One command at a time, each answered through a held-back flush, while the others are served. */
        for (int i = 0; i < 60 && !stop; i++) {
            if (!abuser.command(std::to_string(i), "Locator", "sync") || !abuser.read_reply(std::to_string(i)).ok) break;
        }
    });
    expect_answers(30);
    stop = true;
    t.join();
}

TEST_P(Robustness, MessageThatNeverEndsIsRefused) {
    Client abuser;
    ASSERT_TRUE(session(abuser));
    std::thread t([&] {
        std::string chunk(1 << 20, 'a');
        for (int i = 0; i < 17; i++) {
            if (!abuser.send_raw(chunk)) break;
        }
    });
    expect_answers(5);
    // The server ends the abuser's stream once the largest input ring is full, saying why, and
    // stops reading from it.
    Message end = abuser.read(20000);
    EXPECT_TRUE(end.eos);
    Message error = abuser.read();
    EXPECT_TRUE(overflow(error.at(0))) << error.at(0);
    EXPECT_TRUE(abuser.wait_closed(20000));
    t.join();
    expect_answers(5);
}

/* A client that sends commands and never reads their replies is cut off once its unsent output
 * passes the per-channel bound; the server's memory stays within it and others are served. */
TEST_P(Robustness, ClientThatNeverReadsIsCutAtTheOutputBound) {
    std::string echoes; /* about 64 MiB of replies: twice the bound, whatever the kernel buffers hold */
    const std::string text = "\"" + std::string(4000, 'e') + "\"";
    for (int i = 0; i < 16000; i++) echoes += frame(fields({"C", "e", "Diagnostics", "echo", text}));
    const long before = resident_mib();
    Client abuser;
    ASSERT_TRUE(session(abuser));
    abuser.send_raw(echoes); /* fails once the server has cut the client off */
    expect_answers(3);
    EXPECT_TRUE(abuser.wait_closed(20000));
    EXPECT_NE(std::string::npos, log().find("exceeds 33554432 bytes, closing it")) << log();
    if (kResidentMeasured) {
        EXPECT_LT(resident_mib(), before + 32 + kSlackMib) << "resident MiB before " << before;
    }
    expect_answers(3);
}

TEST_P(Robustness, StalledHalfMessageDoesNotBlockOthers) {
    Client staller;
    ASSERT_TRUE(session(staller));
    ASSERT_TRUE(staller.send_raw(std::string("C\0" "1\0" "Diagnostics\0" "echo\0" "\"half", 26)));
    expect_answers(10);
    // The half message is still served once it is completed.
    ASSERT_TRUE(staller.send_raw(frame(std::string("\"\0", 2))));
    EXPECT_EQ("\"half\"", staller.read_reply("1").at(2));
}

TEST_P(Robustness, ManyShortConnections) {
    // Each client waits for the server's Hello (its connection was accepted) and leaves; every
    // other one also sends its own Hello first.
    for (int i = 0; i < 1000; i++) {
        Client c;
        ASSERT_TRUE(connect(c)) << i;
        ASSERT_EQ("Hello", c.read().at(2)) << i;
        if (i % 2 == 0) c.hello();
    }
    expect_answers(10);
}

/* Messages whose cost to the server a peer chooses. Each gets its answer (or its connection
 * closed) within the read limit, and another client is answered afterwards. */
TEST_P(Robustness, CostlyMessagesAreBoundedOrRefused) {
    const std::string big_param(128 << 10, 'a');
    std::string repeated_format;
    for (int i = 0; i < 1000; i++) repeated_format += "{0}";
    std::string many_attrs = "{";
    for (int i = 0; i < 100000; i++) many_attrs += (i ? ",\"a" : "\"a") + std::to_string(i) + "\":\"x\"";
    many_attrs += "}";
    const struct {
        const char * name;
        std::string body;
        std::function<void(const Message &)> check;
    } cases[] = {
        {"raw byte array longer than its message",
         fields({"C", "1", "Streams", "write", "\"nosuch\"", "10"}) + "(4294967295)abc",
         [](const Message &) {}},
        {"format repeating a large parameter",
         fields({"C", "1", "Diagnostics", "echoERR",
                 "{\"Code\":1,\"Format\":\"" + repeated_format + "\",\"Params\":[\"" + big_param + "\"]}"}),
         [&](const Message & m) {
             ASSERT_TRUE(m.ok);
             EXPECT_LE(m.at(3).size(), (16u << 20) + 2) << "rendered text is not bounded";
             EXPECT_GE(m.at(3).size(), 10 * big_param.size());
         }},
        {"largest error code", fields({"C", "1", "Diagnostics", "echoERR", "{\"Code\":2147483647}"}),
         [](const Message & m) { EXPECT_NE(m.at(2).find("2147483647"), std::string::npos) << m.at(2); }},
        {"smallest error code", fields({"C", "1", "Diagnostics", "echoERR", "{\"Code\":-2147483648}"}),
         [](const Message & m) { EXPECT_NE(m.at(2).find("-2147483648"), std::string::npos) << m.at(2); }},
        {"peer object with 100000 attributes", fields({"C", "1", "Locator", "redirect", many_attrs}),
         [](const Message & m) { EXPECT_NE(m.at(2).find("\"Code\":4"), std::string::npos) << m.at(2); }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Client abuser;
        ASSERT_TRUE(session(abuser));
        for (int round = 0; round < 2; round++) {
            ASSERT_TRUE(abuser.send(c.body));
            Message m = abuser.read_reply("1");
            ASSERT_TRUE(m.ok || abuser.wait_closed(kWaitMs)) << "neither answered nor closed";
            if (!m.ok || m.eos) break;
            c.check(m);
        }
        expect_answers(3);
    }
}

/* What one client may hold: past each bound the command fails with 0x20004 and the client is
 * still served. */
TEST_P(Robustness, PerClientBoundsFailWithBufferOverflow) {
    const struct {
        const char * name;
        int allowed;
        std::function<std::string(Client &, int)> call; /* sends call i, returns its error text */
    } cases[] = {
        {"test stream pairs", 16,
         [](Client & c, int i) {
             std::string t = "p" + std::to_string(i);
             c.command(t, "Diagnostics", "createTestStreams", {"1048576", "1048576"});
             return c.read_reply(t).at(2);
         }},
        {"subscriptions", 256,
         [](Client & c, int i) {
             std::string t = "s" + std::to_string(i);
             c.command(t, "Streams", "subscribe", {"\"type" + std::to_string(i) + "\""});
             return c.read_reply(t).at(2);
         }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Client abuser;
        ASSERT_TRUE(session(abuser));
        for (int i = 0; i < c.allowed; i++) ASSERT_EQ("", c.call(abuser, i)) << "call " << i;
        for (int i = c.allowed; i < c.allowed + 3; i++) EXPECT_TRUE(overflow(c.call(abuser, i))) << "call " << i;
        expect_answers(3);
    }

    // Reads waiting for data on a stream that gets none: the first 1024 wait, later ones fail.
    Client reader;
    ASSERT_TRUE(session(reader));
    reader.command("c", "Diagnostics", "createTestStreams", {"16", "16"});
    Message created = reader.read_reply("c");
    ASSERT_EQ("", created.at(2));
    const std::string output = created.at(4);
    reader.command("k", "Streams", "connect", {output});
    ASSERT_EQ("", reader.read_reply("k").at(2));
    std::string reads;
    for (int i = 0; i < 1025; i++) {
        reads += frame(fields({"C", "r" + std::to_string(i), "Streams", "read", output, "1"}));
    }
    ASSERT_TRUE(reader.send_raw(reads));
    Message refused = reader.read_reply("r1024");
    ASSERT_TRUE(refused.ok);
    EXPECT_TRUE(overflow(refused.at(3))) << refused.at(3);
    expect_answers(3);
}

/* How many of the clients the server closes (end of file after whatever it still sends) within one
 * wait of timeout_ms shared by all of them, so clients it keeps cost that wait once, not each. */
int closed_within(std::vector<std::unique_ptr<Client>> & clients, int timeout_ms) {
    std::vector<Client *> open;
    for (auto & c : clients) {
        if (!c->discard_until_closed(0)) open.push_back(c.get());
    }
    int closed = static_cast<int>(clients.size() - open.size());
    okaptest::Wait wait([&] { return open.empty(); }, timeout_ms / 1000.0);
    while (!wait.over()) {
        std::vector<pollfd> ready;
        for (Client * c : open) ready.push_back({c->fd(), POLLIN, 0});
        if (poll(ready.data(), ready.size(), 10) <= 0) continue;
        std::vector<Client *> still_open;
        for (size_t i = 0; i < open.size(); i++) {
            if (ready[i].revents != 0 && open[i]->discard_until_closed(0)) closed++;
            else still_open.push_back(open[i]);
        }
        open.swap(still_open);
    }
    return closed;
}

/* Clients that together make the server buffer more than the global bound: the largest holders
 * are closed, another client is answered meanwhile, resident memory stays within the bound, and
 * what the attackers held goes back to the system once they have left. A pipe server serves 16
 * clients at once, too few to pass the bound with long messages alone (each ring stops at 16 MiB):
 * there, clients that never read join them. */
TEST_P(Robustness, GlobalBufferBoundClosesTheLargestHolders) {
    std::string echoes; /* about 30 MiB of replies for a client that never reads them */
    const std::string text = "\"" + std::string(4000, 'e') + "\"";
    for (int i = 0; i < 7500; i++) echoes += frame(fields({"C", "e", "Diagnostics", "echo", text}));
    const std::string half_message = std::string("C\0" "1\0" "Diagnostics\0" "echo\0" "\"", 22) +
                                     std::string(12 << 20, 'h');
    const bool pipe = GetParam() == Transport::Pipe;
    struct Group {
        int clients;
        const std::string * bytes;
    };
    const struct {
        const char * name;
        std::vector<Group> groups;
    } cases[] = {
        {"clients that never read their replies", {{12, &echoes}}},
        {"clients that stop in the middle of a long message",
         pipe ? std::vector<Group>{{11, &half_message}, {3, &echoes}} : std::vector<Group>{{24, &half_message}}},
    };
    const long before = resident_mib();
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Client>> attackers;
        long peak = 0;
        for (const Group & g : c.groups) {
            for (int i = 0; i < g.clients; i++) {
                attackers.push_back(std::make_unique<Client>());
                ASSERT_TRUE(session(*attackers.back()));
                attackers.back()->send_raw(*g.bytes);
                peak = std::max(peak, resident_mib());
            }
        }
        expect_answers(3);
        int closed = closed_within(attackers, 3000);
        EXPECT_GT(closed, 0) << "no attacker was closed";
        EXPECT_LT(closed, static_cast<int>(attackers.size())) << "more closed than the bound needs";
        peak = std::max(peak, resident_mib());
        if (kResidentMeasured) {
            EXPECT_LT(peak, before + kGlobalBoundMib + kSlackMib) << "resident MiB before " << before;
        }
        attackers.clear();
        expect_answers(3);
        if (kResidentMeasured) {
            EXPECT_TRUE(okaptest::waitFor([&] { return resident_mib() < before + kSlackMib; }, 10))
                << "memory kept after the clients left: " << resident_mib() << " MiB, " << before << " before";
        }
    }
}

/* Threads of the server in a send or write call: blocked, that is, on a peer that does not read. */
int threads_sending(pid_t pid) {
    return okaptest::threadsInSyscall(pid, {SYS_write, SYS_sendto, SYS_sendmsg});
}

/* Clients that fill their output to just under the per-channel bound, then end their input (half
 * of them with a half close, half with an invalid escape) and stay connected without reading: what
 * their closed channels hold counts toward the global bound, so the server stays within it and
 * keeps serving. Closed channels go first: an open client that holds more but may still read keeps
 * all of its output. No thread blocks sending to those that do not read, and what they held goes
 * back to the system once everyone has left.
 * A closed channel's output is dropped anyway once it has waited 30 s, so the closed channels must
 * pass the global bound together well within that also on a slow machine: the first ones fill at the
 * same time (together below the bound, so no open channel passes it) and end their input together,
 * and only the last few, which take the total past the bound, fill one after another. */
TEST_P(Robustness, ClosedClientsThatNeverReadCountTowardTheGlobalBound) {
    const std::string text = "\"" + std::string(4000, 'e') + "\"";
    const std::string echo = frame(fields({"C", "e", "Diagnostics", "echo", text}));
    const size_t reply_size = frame(fields({"R", "e", text})).size();
    std::string closer_echoes; /* about 31 MB of replies */
    for (int i = 0; i < 7800; i++) closer_echoes += echo;
    const int keeper_echoes = 8100; /* about 32 MB, more than any closer, still within its own bound */
    std::string keeper_bytes;
    for (int i = 0; i < keeper_echoes; i++) keeper_bytes += echo;
    const int closers = 11; /* with the keeper well past the global bound on either transport */

    const long before = resident_mib();
    long peak = 0;
    Client keeper;
    ASSERT_TRUE(session(keeper));
    ASSERT_TRUE(keeper.send_raw(keeper_bytes));
    const int filled_together = 7; /* with the keeper below the bound on either transport */
    std::vector<std::unique_ptr<Client>> closed;
    for (int i = 0; i < closers; i++) {
        closed.push_back(std::make_unique<Client>());
        ASSERT_TRUE(session(*closed.back())) << "client " << i;
    }
    /* Sends the client's echoes and ends its input; false when a send fails. */
    auto fill_and_close = [&](int i) {
        Client & c = *closed[i];
        if (!c.send_raw(closer_echoes)) return false;
        return i % 2 == 0 ? c.end_input() : c.send_raw(std::string("\x03\x09", 2));
    };
    std::vector<std::future<bool>> together;
    for (int i = 0; i < filled_together; i++) together.push_back(std::async(std::launch::async, fill_and_close, i));
    for (int i = 0; i < filled_together; i++) ASSERT_TRUE(together[i].get()) << "client " << i;
    peak = std::max(peak, resident_mib());
    for (int i = filled_together; i < closers; i++) {
        ASSERT_TRUE(fill_and_close(i)) << "client " << i;
        peak = std::max(peak, resident_mib());
    }
    expect_answers(3);
    peak = std::max(peak, resident_mib());
    if (kResidentMeasured) {
        EXPECT_LT(peak, before + kGlobalBoundMib + kSlackMib) << "resident MiB before " << before;
    }

    /* The last client's echoes may still be on their way in when the others are answered. */
    const std::string drop_line = "dropping the output of closed channel";
    EXPECT_TRUE(okaptest::waitFor([&] { return log().find(drop_line) != std::string::npos; }, 60)) << log();
    std::string text_of_log = log();
    int dropped = 0;
    for (size_t at = 0; (at = text_of_log.find(drop_line, at)) != std::string::npos; at++) {
        dropped++;
    }
    EXPECT_GT(dropped, 0) << text_of_log;
    EXPECT_LT(dropped, closers) << "more dropped than the bound needs";
    EXPECT_EQ(std::string::npos, text_of_log.find("closing")) << "an open client was closed: " << text_of_log;
    /* The sends to the keeper and to the closed clients still held wait in the event loop. */
    EXPECT_TRUE(okaptest::waitFor([&] { return threads_sending(server.pid()) == 0; }, 10))
        << threads_sending(server.pid()) << " threads blocked sending";

    /* The open client gets every reply and is still served. */
    ASSERT_TRUE(keeper.skip(keeper_echoes * reply_size)) << "the open client lost output";
    ASSERT_TRUE(keeper.command("k", "Diagnostics", "echo", {"\"k\""}));
    EXPECT_EQ("\"k\"", keeper.read_reply("k").at(2));

    keeper.close_socket();
    closed.clear();
    expect_answers(3);
    if (kResidentMeasured) {
        EXPECT_TRUE(okaptest::waitFor([&] { return resident_mib() < before + kSlackMib; }, 10))
            << "memory kept after the clients left: " << resident_mib() << " MiB, " << before << " before";
    }
}

/* Bytes waiting to be read on the descriptor. */
int readable_bytes(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

/* Clients that send commands and never read the replies, as many as the transport serves at once
 * (a pipe server serves 16): the server's sends to them wait in its event loop, not on a thread
 * each, so its threads stay as they were while another client's pipelined echoes are all answered
 * beside them; once they leave, the server is back to the threads, descriptors and memory it had. */
TEST_P(Robustness, ClientsThatNeverReadHoldNoThreadEach) {
    const bool tcp = GetParam() == Transport::Tcp;
    const int stallers = tcp ? 120 : 15;
    const std::string text = "\"" + std::string(4000, 'e') + "\"";
    const std::string echo = frame(fields({"C", "e", "Diagnostics", "echo", text}));
    std::string unread; /* about 600 KB of replies: more than the kernel holds for these clients */
    for (int i = 0; i < 150; i++) unread += echo;
    const okaptest::ProcessUsage before = okaptest::settledUsage(server.pid());
    const long resident_before = resident_mib();

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < stallers; i++) {
        clients.push_back(std::make_unique<Client>());
        Client & c = *clients.back();
        if (tcp) {
            /* A small segment size keeps the server's send buffer at the size it sets (on loopback
             * it grows to megabytes by itself), and a small window keeps the client's own. */
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            int segment = 1024;
            int window = 16384;
            setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
            c.adopt(fd, -1);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(server.port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a)) << "client " << i;
            ASSERT_EQ("Hello", c.read().at(2)) << "client " << i;
            ASSERT_TRUE(c.hello());
        } else {
            ASSERT_TRUE(session(c)) << "client " << i;
        }
        ASSERT_TRUE(c.send_raw(unread)) << "client " << i;
    }
    /* The server is sending to every one of them. */
    ASSERT_TRUE(okaptest::waitFor(
        [&] {
            for (auto & c : clients) {
                if (readable_bytes(c->fd()) < 4096) return false;
            }
            return true;
        },
        kWaitMs / 1000.0));

    constexpr int kEchoes = 2000;
    Client good;
    ASSERT_TRUE(session(good));
    std::thread sender([&] {
        for (int i = 0; i < kEchoes; i++) {
            if (!good.command(std::to_string(i), "Diagnostics", "echo", {text})) break;
        }
    });
    int answered = 0;
    while (answered < kEchoes) {
        Message m = good.read_reply(std::to_string(answered));
        if (!m.ok || m.eos || m.at(2) != text) break;
        answered++;
    }
    sender.join();
    EXPECT_EQ(kEchoes, answered) << "the reading client was left waiting";
    const okaptest::ProcessUsage during = okaptest::processUsage(server.pid());
    EXPECT_LE(during.threads, before.threads + 2) << stallers << " clients that do not read";
    EXPECT_LE(during.fds, before.fds + 2 * (stallers + 1)) << "more than the clients' connections";

    clients.clear();
    good.close_socket();
    okaptest::ProcessUsage after = okaptest::waitForUsage(
        server.pid(),
        [&](const okaptest::ProcessUsage & u) { return u.threads <= before.threads && u.fds <= before.fds; },
        kWaitMs / 1000.0);
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.fds, before.fds);
    if (kResidentMeasured) {
        EXPECT_TRUE(okaptest::waitFor([&] { return resident_mib() < resident_before + kSlackMib; }, 10))
            << "memory kept after the clients left: " << resident_mib() << " MiB, " << resident_before << " before";
    }
    expect_answers(3);
}

INSTANTIATE_TEST_SUITE_P(Transports, Robustness, ::testing::Values(Transport::Tcp, Transport::Pipe),
                         [](const ::testing::TestParamInfo<Transport> & info) {
                             return info.param == Transport::Pipe ? "Pipe" : "Tcp";
                         });

} // namespace
