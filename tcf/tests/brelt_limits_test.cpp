// Black-box tests of brelt at its process limits: idle TCP connections hold no thread, and when
// the server runs out of descriptors only new clients wait or fail, on either transport; the
// clients it serves go on being served, and it accepts again once descriptors are free. The same
// holds when no thread can be started for a pipe client's hand-over.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>

#include <memory>

#include "brelt_fixture.h"
#include "okaptest/fd_guard.h"
#include "okaptest/process_usage.h"
#include "okaptest/wait_for.h"
#include "pipe_client.h"
#include "pipe_server.h"

using namespace brelt_test;

namespace {

/* A field of /proc/<pid>/status, -1 when missing. */
long status_field(pid_t pid, const std::string & field) {
    FILE * f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, (field + ":").c_str(), field.size() + 1) == 0) value = atol(line + field.size() + 1);
    }
    fclose(f);
    return value;
}

bool echoes(Client & c, const std::string & token) {
    if (!c.command(token, "Diagnostics", "echo", {"\"" + token + "\""})) return false;
    Message m = c.read_reply(token);
    return m.ok && m.parts.size() > 2 && m.parts[2] == "\"" + token + "\"";
}

TEST(Limits, IdleTcpConnectionsHoldNoThread) {
    Process p;
    ASSERT_TRUE(p.start_server());
    std::vector<std::unique_ptr<Client>> idle;
    idle.push_back(std::make_unique<Client>());
    ASSERT_FALSE(open_session(*idle.back(), p.port).empty());
    long before = status_field(p.pid(), "Threads");
    for (int i = 0; i < 500; i++) {
        idle.push_back(std::make_unique<Client>());
        ASSERT_FALSE(open_session(*idle.back(), p.port).empty()) << i;
    }
    EXPECT_LE(status_field(p.pid(), "Threads"), before + 8);
    EXPECT_TRUE(echoes(*idle.front(), "first"));
    EXPECT_TRUE(echoes(*idle.back(), "last"));
}

/* A burst of new TCP clients that all connect before the server has accepted any is served: the
 * system holds their connections until the server takes them. With room for 16 it dropped the rest
 * (they retry after 1, 3, 7 s and so on) or reset them once their side thought it connected: of
 * 2,000 such clients about 140 had the server's Hello within a minute. */
TEST(Limits, ABurstOfNewTcpClientsIsServed) {
    constexpr int kClients = 1000;
    rlimit files{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
    if (files.rlim_cur < 2 * kClients + 64 && files.rlim_max >= 2 * kClients + 64) {
        files.rlim_cur = 2 * kClients + 64; /* the server inherits it: a descriptor per client there too */
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
    }
    if (files.rlim_cur < 2 * kClients + 64) GTEST_SKIP() << "descriptor limit below " << 2 * kClients + 64;
    Process p;
    ASSERT_TRUE(p.start_server());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    okaptest::FdGuard guard;
    std::vector<pollfd> waiting;
    for (int i = 0; i < kClients; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << strerror(errno);
        guard.add(fd);
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
        waiting.push_back(pollfd{fd, POLLIN, 0});
    }
    /* The server's Hello comes first on every connection it took. */
    std::vector<std::string> got(kClients);
    int served = 0, ended = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (served + ended < kClients && std::chrono::steady_clock::now() < deadline) {
        if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
        for (size_t i = 0; i < waiting.size(); i++) {
            if (waiting[i].fd < 0 || waiting[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = recv(waiting[i].fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EAGAIN) continue;
            if (n > 0) got[i].append(buf, static_cast<size_t>(n));
            bool hello = got[i].find("Hello") != std::string::npos;
            if (!hello && n > 0) continue;
            (hello ? served : ended)++;
            waiting[i].fd = -1;
        }
    }
    EXPECT_EQ(kClients, served) << ended << " connections ended without the Hello";
}

/* brelt with -S and a pipe server, run as a user id of its own (so that the thread limit counts
 * its threads only); stopped by PID. */
class ServerAsOtherUser {
public:
    ~ServerAsOtherUser() { child_.stop(0, SIGKILL); }

    /* Starts brelt as uid with at most nproc processes and threads for that user. */
    bool start(uid_t uid, rlim_t nproc, const std::string & pipe_name) {
        std::string spec = "PIPE:;PipeName=" + pipe_name;
        const char * argv[] = {BRELT_PATH, "-S", "-s", spec.c_str(), nullptr};
        pid_t parent = getpid();
        okaptest::ChildOptions how;
        how.out = okaptest::Stream::Pipe;
        bool started = child_.run([&] {
            rlimit lim = {nproc, nproc};
            if (setrlimit(RLIMIT_NPROC, &lim) != 0 || setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return 126;
            if (!okaptest::bindToParent(parent)) return 126; /* the change of user cleared it */
            execv(BRELT_PATH, const_cast<char **>(argv));
            return 127;
        }, how);
        pid = child_.pid();
        std::string line;
        return started && read_line(child_.out(), line);
    }

    bool alive() { return child_.alive(); }

    pid_t pid = -1;

private:
    okaptest::ChildProcess child_;
};

bool pipe_session(Client & c, const std::string & name) {
    if (!connect_pipe(c, name)) return false;
    Message m = c.read();
    return m.ok && m.parts.size() > 2 && m.parts[2] == "Hello" && c.hello();
}

/* Holds n threads as uid in a child process, until the object goes. */
class ThreadFiller {
public:
    ~ThreadFiller() { child_.stop(0, SIGKILL); }

    bool start(uid_t uid, long n) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        pid_t parent = getpid();
        child_.run([&] {
            if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return 1;
            if (!okaptest::bindToParent(parent)) return 1; /* the change of user cleared it */
            for (long i = 1; i < n; i++) std::thread([] { pause(); }).detach(); // the process itself is one
            (void)!write(p[1], "r", 1);
            pause();
            return 0;
        });
        close(p[1]);
        char c = 0;
        pollfd w = {p[0], POLLIN, 0};
        bool ok = poll(&w, 1, kWaitMs) == 1 && read(p[0], &c, 1) == 1;
        close(p[0]);
        return ok;
    }

private:
    okaptest::ChildProcess child_;
};

TEST(Limits, PipeClientWithoutAThreadFailsAloneAndTheNextIsServed) {
    if (geteuid() != 0) GTEST_SKIP() << "running the server as a user of its own needs root";
    constexpr rlim_t kMaxThreads = 64;
    auto uid = static_cast<uid_t>(40000 + getpid() % 20000);
    std::string name = "//./pipe/brelt-nproc-" + std::to_string(getpid());
    ServerAsOtherUser server;
    ASSERT_TRUE(server.start(uid, kMaxThreads, name));
    Client bystander;
    ASSERT_TRUE(pipe_session(bystander, name));
    {
        // Another process of the same user takes every thread the limit leaves: the next pipe
        // client's hand-over cannot start. The server's count is taken once the bystander's
        // hand-over thread, which ends after posting its result, has gone.
        ThreadFiller filler;
        const long threads = okaptest::settledUsage(server.pid).threads;
        ASSERT_TRUE(filler.start(uid, static_cast<long>(kMaxThreads) - threads));
        okaptest::FdGuard fds;
        int wk = fds.add(connect_abstract(name));
        ASSERT_GE(wk, 0);
        EXPECT_EQ("", read_name(wk));
        fds.close(wk);
        EXPECT_TRUE(server.alive());
        EXPECT_TRUE(echoes(bystander, "during"));
    }
    Client late;
    EXPECT_TRUE(pipe_session(late, name));
    EXPECT_TRUE(echoes(late, "late"));
}

/* One server with both transports; sessions on the one under test. */
class DescriptorLimit : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        pipe_name = "//./pipe/brelt-limits-" + std::to_string(getpid()) + "-" + (GetParam() ? "pipe" : "tcp");
        ASSERT_TRUE(server.start_server({"-s", "PIPE:;PipeName=" + pipe_name}));
    }

    /* Opens a session; false when no Hello comes within timeout_ms (the client stays connected). */
    bool session(Client & c, int timeout_ms = kWaitMs) {
        if (GetParam()) {
            int wk = connect_abstract(pipe_name);
            if (wk < 0) return false;
            std::string priv = read_name(wk, timeout_ms);
            int pf = priv.empty() ? -1 : connect_abstract(priv);
            c.adopt(wk, pf);
            if (pf < 0) return false;
        } else if (!c.connect_tcp(server.port)) {
            return false;
        }
        Message m = c.read(timeout_ms);
        return m.ok && m.parts.size() > 2 && m.parts[2] == "Hello" && c.hello();
    }

    Process server;
    std::string pipe_name;
};

TEST_P(DescriptorLimit, NewClientsWaitOthersAreServedAndAcceptingResumes) {
    Client bystander;
    ASSERT_TRUE(session(bystander));
    // Room for 8 to 25 more descriptors: each worker blocked in accept (16 pipe instances, one TCP
    // server) holds a descriptor number of its own that /proc does not list.
    rlimit lim;
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(okaptest::processUsage(server.pid()).fds + PIPE_INSTANCES + 1 + 8);
    ASSERT_EQ(0, prlimit(server.pid(), RLIMIT_NOFILE, &lim, nullptr));
    std::vector<std::unique_ptr<Client>> extra;
    bool refused = false;
    for (int i = 0; i < 40 && !refused; i++) {
        extra.push_back(std::make_unique<Client>());
        refused = !session(*extra.back(), 1000);
    }
    ASSERT_TRUE(refused) << "the descriptor limit was never reached";
    if (GetParam()) {
        ASSERT_LT(extra.size(), static_cast<size_t>(PIPE_INSTANCES)) << "refused for want of an instance";
    }
    EXPECT_TRUE(echoes(bystander, "during"));
    EXPECT_EQ(-1, server.wait_exit(0)) << "the server ended";

    extra.clear(); // their channels close and give their descriptors back
    // A pipe instance whose accept failed waits before it listens again: try for a while.
    std::unique_ptr<Client> late;
    bool joined = okaptest::waitFor([&] {
        late = std::make_unique<Client>();
        return session(*late, 1000);
    }, 20, std::chrono::milliseconds(50));
    ASSERT_TRUE(joined) << "accepting did not resume";
    EXPECT_TRUE(echoes(*late, "late"));
    EXPECT_TRUE(echoes(bystander, "after"));
}

INSTANTIATE_TEST_SUITE_P(Transports, DescriptorLimit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> & info) { return info.param ? "Pipe" : "Tcp"; });

} // namespace
