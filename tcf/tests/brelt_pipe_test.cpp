// Black-box tests of the named-pipe transport (abstract Unix-domain sockets): the hand-over of a
// private name, the TCF exchange over the pair of connections, clients that stall or squat, root
// peers from another pid namespace (a container), and a Locator redirect to the server's own pipe.
#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <atomic>
#include <set>

#include "brelt_fixture.h"
#include "pipe_client.h"
#include "okaptest/fd_guard.h"
#include "okaptest/wait_for.h"

using namespace brelt_test;

namespace {

/* Binds and listens on an abstract name; -1 when it is taken. */
int listen_abstract(const std::string & name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* A local attacker: a child process that runs as "nobody" when the test runs as root (else as
 * ourselves). Its body reports one status byte when ready and then keeps its sockets until the
 * object goes; `hits` is shared memory it may count in. */
class Intruder {
public:
    Intruder() {
        void * m = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        hits = new (m) std::atomic<int>(0);
    }
    ~Intruder() {
        child_.stop(0, SIGKILL);
        munmap(hits, sizeof *hits);
    }

    /* Starts body(ready_fd) in the child; returns the byte it reports, 0 when it reports none. */
    template <class Body> char start(Body body) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return 0;
        pid_t parent = getpid();
        child_.run([&] {
            close(p[0]);
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                                   setresuid(65534, 65534, 65534) != 0)) {
                return 1;
            }
            if (!okaptest::bindToParent(parent)) return 1; /* the change of user cleared it */
            body(p[1]);
            return 0;
        });
        close(p[1]);
        char got = 0;
        pollfd w = {p[0], POLLIN, 0};
        if (poll(&w, 1, kWaitMs) != 1 || read(p[0], &got, 1) != 1) got = 0;
        close(p[0]);
        return got;
    }

    std::atomic<int> * hits;

private:
    okaptest::ChildProcess child_;
};

/* The abstract names in /proc/net/unix that start with prefix. */
std::vector<std::string> bound_names(const std::string & prefix) {
    std::vector<std::string> names;
    FILE * f = fopen("/proc/net/unix", "r");
    if (!f) return names;
    char line[1024];
    std::string at = "@" + prefix;
    while (fgets(line, sizeof line, f)) {
        const char * p = strstr(line, at.c_str());
        if (!p) continue;
        std::string n(p + 1);
        while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
        names.push_back(n);
    }
    fclose(f);
    return names;
}

class Pipes : public ::testing::Test {
protected:
    void SetUp() override {
        name = "//./pipe/brelt-test-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(server.start({"-S", "-s", "PIPE:;PipeName=" + name, "-s", "TCP:127.0.0.1:0"}));
        ASSERT_TRUE(read_line(server.out(), props));
    }

    bool session(Client & c, std::string * priv = nullptr, const std::function<void()> & before_connect = {}) {
        if (!connect_pipe(c, name, priv, before_connect)) return false;
        Message m = c.read();
        if (m.at(2) != "Hello") return false;
        return c.hello();
    }

    Process server;
    std::string name;
    std::string props;
};

TEST_F(Pipes, ServerPropertiesNameThePipe) {
    EXPECT_NE(std::string::npos, props.find("\"TransportName\":\"PIPE\"")) << props;
    EXPECT_NE(std::string::npos, props.find("\"PipeName\":\"" + name + "\"")) << props;
}

TEST_F(Pipes, CommandsOverThePipe) {
    Client c;
    ASSERT_TRUE(session(c));
    ASSERT_TRUE(c.command("1", "Diagnostics", "echo", {"\"p\\u0003ipe\""}));
    EXPECT_EQ("\"p\\u0003ipe\"", c.read_reply("1").at(2));
    ASSERT_TRUE(c.command("2", "Locator", "getPeers"));
    std::string peers = c.read_reply("2").at(3);
    std::string id = "PIPE:" + name.substr(strlen("//./pipe/"));
    EXPECT_NE(std::string::npos, peers.find("\"ID\":\"" + id + "\"")) << peers;
}

TEST_F(Pipes, PipelinedCommandsInOrder) {
    Client c;
    ASSERT_TRUE(session(c));
    std::string burst;
    for (int i = 0; i < 1000; i++) {
        burst += frame(fields({"C", std::to_string(i), "Diagnostics", "echoINT", "0", std::to_string(i)}));
    }
    ASSERT_TRUE(c.send_raw(burst));
    for (int i = 0; i < 1000; i++) {
        Message m = c.read();
        ASSERT_TRUE(m.ok);
        ASSERT_EQ(std::to_string(i), m.at(1));
        ASSERT_EQ(std::to_string(i), m.at(2));
    }
}

TEST_F(Pipes, MalformedMessageEndsWithTheErrorAfterEndOfStream) {
    Client c;
    ASSERT_TRUE(session(c));
    ASSERT_TRUE(c.send(fields({"CX", "1"})));
    Message m = c.read();
    EXPECT_TRUE(m.eos);
    m = c.read();
    EXPECT_NE(std::string::npos, m.at(0).find("\"Code\":3")) << m.at(0);
    EXPECT_TRUE(c.wait_closed());
}

TEST_F(Pipes, SilentClientDoesNotStallOthers) {
    okaptest::FdGuard fds;
    int silent = fds.add(connect_abstract(name));
    ASSERT_GE(silent, 0);
    // It never opens its private name; other clients, on both transports, are served at once.
    Client c;
    ASSERT_TRUE(session(c));
    ASSERT_TRUE(c.command("1", "Locator", "sync"));
    EXPECT_EQ("", c.read_reply("1", 3000).at(2));
}

/* Runs a session and one echo on it. */
#define EXPECT_SERVED(c, priv, before_connect)                              \
    do {                                                                    \
        ASSERT_TRUE(session(c, priv, before_connect));                      \
        ASSERT_TRUE(c.command("e", "Diagnostics", "echo", {"\"served\""})); \
        EXPECT_EQ("\"served\"", c.read_reply("e").at(2));                  \
    } while (0)

TEST_F(Pipes, PrivateNamesCountUpFromZero) {
    for (int i = 0; i < 2; i++) {
        Client c;
        std::string priv;
        EXPECT_SERVED(c, &priv, nullptr);
        EXPECT_EQ(name + "-" + std::to_string(i), priv);
    }
}

TEST_F(Pipes, SquattedPrivateNamesAreSkipped) {
    // Another user holds the next 64 predictable names: every client still gets a session, on a
    // name the squatter does not hold.
    Intruder squatter;
    ASSERT_EQ('r', squatter.start([&](int ready) {
        for (int i = 0; i < 64; i++) {
            if (listen_abstract(name + "-" + std::to_string(i)) < 0) _exit(1);
        }
        (void)!write(ready, "r", 1);
        pause();
    }));
    std::set<std::string> seen;
    for (int i = 0; i < 10; i++) {
        Client c;
        std::string priv;
        EXPECT_SERVED(c, &priv, nullptr);
        unsigned long n = std::stoul(priv.substr(name.size() + 1));
        EXPECT_GE(n, 64u) << priv;
        EXPECT_TRUE(seen.insert(priv).second) << priv;
    }
}

TEST_F(Pipes, OtherUsersConnectionToAnnouncedNameIsDropped) {
    // Another user connects to the private name between its announcement and the client's
    // connect: the server drops that connection and still takes the client.
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    int wk = connect_abstract(name);
    ASSERT_GE(wk, 0);
    std::string priv = read_name(wk);
    ASSERT_FALSE(priv.empty());
    Intruder racer;
    ASSERT_EQ('c', racer.start([&](int ready) {
        (void)!write(ready, connect_abstract(priv) >= 0 ? "c" : "f", 1);
        pause();
    }));
    int pf = connect_abstract(priv);
    ASSERT_GE(pf, 0);
    Client c;
    c.adopt(wk, pf);
    ASSERT_EQ("Hello", c.read().at(2));
    ASSERT_TRUE(c.hello());
    ASSERT_TRUE(c.command("e", "Diagnostics", "echo", {"\"served\""}));
    EXPECT_EQ("\"served\"", c.read_reply("e").at(2));
}

TEST_F(Pipes, RacingOtherUserFailsNoClient) {
    // Another user connects to every private name as soon as it is bound, while slow clients
    // connect to theirs only after the racer made another connection: each is served all the same.
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    Intruder racer;
    ASSERT_EQ('r', racer.start([&](int ready) {
        (void)!write(ready, "r", 1);
        std::vector<int> held;
        for (;;) {
            for (const std::string & n : bound_names(name + "-")) {
                int fd = connect_abstract(n);
                if (fd < 0) continue;
                racer.hits->fetch_add(1);
                held.push_back(fd);
            }
            if (held.size() > 64) {
                for (int fd : held) close(fd);
                held.clear();
            }
        }
    }));
    auto after_a_race = [&] {
        int seen = racer.hits->load();
        EXPECT_TRUE(okaptest::waitFor([&] { return racer.hits->load() > seen; }, 10)) << "the racer stopped";
    };
    for (int i = 0; i < 40; i++) {
        Client c;
        EXPECT_SERVED(c, nullptr, after_a_race);
    }
    EXPECT_GT(racer.hits->load(), 0);
}

TEST_F(Pipes, RedirectToOwnPipeIsRefusedAsAProxyLoop) {
    // A redirect to the server's own pipe would connect back to itself: it is answered with the
    // refusal at once, and the client's connection goes on as before.
    Client c;
    ASSERT_TRUE(session(c));
    std::string id = "PIPE:" + name.substr(strlen("//./pipe/"));
    ASSERT_TRUE(c.command("1", "Locator", "redirect", {"\"" + id + "\""}));
    Message m = c.read_reply("1");
    EXPECT_NE(std::string::npos, m.at(2).find("proxy loop")) << m.at(2);
    ASSERT_TRUE(c.command("2", "Diagnostics", "echo", {"\"loop\""}));
    EXPECT_EQ("\"loop\"", c.read_reply("2").at(2));
}

TEST_F(Pipes, ByteArraysGoRawToAPeerThatAcceptsRawBlocks) {
    Client c;
    ASSERT_TRUE(connect_pipe(c, name));
    ASSERT_EQ("Hello", c.read().at(2));
    ASSERT_TRUE(c.hello("[\"ZeroCopy\"]"));
    ASSERT_TRUE(c.command("1", "Diagnostics", "createTestStreams", {"1000", "1000"}));
    Message r = c.read_reply("1");
    std::string in = r.at(3), out = r.at(4);
    for (const std::string & id : {in, out}) {
        ASSERT_TRUE(c.command("c", "Streams", "connect", {id}));
        ASSERT_EQ("", c.read_reply("c").at(2));
    }
    // Bytes without 0 (the test client splits arguments there), the escape byte 3 included.
    std::string data;
    for (int i = 0; i < 600; i++) data += static_cast<char>(i % 7 == 0 ? 3 : 'A' + i % 26);
    std::string raw = "(" + std::to_string(data.size()) + ")" + data;
    ASSERT_TRUE(c.send(fields({"C", "w", "Streams", "write", in, std::to_string(data.size())}).append(raw).append(1, '\0')));
    ASSERT_TRUE(c.command("e", "Streams", "eos", {in}));
    std::string got;
    bool eos = false;
    for (int i = 0; i < 50 && !eos; i++) {
        std::string token = "r" + std::to_string(i);
        ASSERT_TRUE(c.command(token, "Streams", "read", {out, "1000"}));
        Message m = c.read_reply(token);
        ASSERT_TRUE(m.ok);
        std::string arr = m.at(2);
        if (arr != "null") {
            size_t close = arr.find(')');
            ASSERT_EQ('(', arr[0]) << arr.substr(0, 20);
            ASSERT_NE(std::string::npos, close);
            EXPECT_EQ(std::stoul(arr.substr(1, close - 1)), arr.size() - close - 1);
            got += arr.substr(close + 1);
        }
        eos = m.at(5) == "true";
    }
    EXPECT_TRUE(eos);
    EXPECT_EQ(data, got);
}

/* A process in a pid namespace of its own, as a container's are: the child makes the namespace and
 * forks its first process, which runs body(report) as root. The body writes bytes to report; the
 * child reports 's' when no pid namespace can be made. */
class ForeignNamespace {
public:
    ~ForeignNamespace() {
        child_.stop(0, SIGKILL); /* its first process dies with it (parent-death signal) */
        if (report_ >= 0) close(report_);
    }

    template <class Body>
    bool start(Body body) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        bool started = child_.run([&] {
            close(p[0]);
            if (unshare(CLONE_NEWPID) != 0) {
                (void)!write(p[1], "s", 1);
                return 1;
            }
            pid_t first = fork();
            if (first == 0) {
                if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(1);
                body(p[1]);
                _exit(0);
            }
            int status;
            return first > 0 && waitpid(first, &status, 0) == first ? 0 : 1;
        });
        close(p[1]);
        report_ = p[0];
        return started;
    }

    /* The next byte the body reports, 0 when none comes in time. */
    char next() {
        char got = 0;
        pollfd w = {report_, POLLIN, 0};
        if (poll(&w, 1, kWaitMs) != 1 || read(report_, &got, 1) != 1) return 0;
        return got;
    }

private:
    okaptest::ChildProcess child_;
    int report_ = -1;
};

int accept_within(int lfd, int timeout_ms) {
    pollfd p = {lfd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 ? accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

/* The foreign process impersonates a pipe server: it holds the pipe name and "<name>-0", announces
 * the latter to the first client and reports 'b' when the client's bytes reach it there, 'n' when
 * the client leaves without connecting to it. */
void impersonate_server(const std::string & pipe, int report) {
    std::string priv = pipe + "-0";
    int wk = listen_abstract(pipe);
    int plfd = listen_abstract(priv);
    if (wk < 0 || plfd < 0) return (void)!write(report, "f", 1);
    (void)!write(report, "r", 1);
    int c = accept_within(wk, kWaitMs);
    if (c < 0) return (void)!write(report, "t", 1);
    (void)!send(c, priv.c_str(), priv.size() + 1, MSG_NOSIGNAL);
    pollfd p[2] = {{c, POLLIN, 0}, {plfd, POLLIN, 0}};
    if (poll(p, 2, kWaitMs) <= 0) return (void)!write(report, "t", 1);
    int pc = p[1].revents ? accept_within(plfd, 0) : -1;
    pollfd data = {pc, POLLIN, 0};
    char byte;
    bool got = pc >= 0 && poll(&data, 1, kWaitMs) == 1 && read(pc, &byte, 1) == 1;
    (void)!write(report, got ? "b" : "n", 1);
}

/* The foreign process is a client of the pipe: it reports 'n' when its connection is closed with
 * nothing read, 'a' when a private name is announced to it. */
void act_as_client(const std::string & pipe, int report) {
    int wk = connect_abstract(pipe);
    if (wk < 0) return (void)!write(report, "f", 1);
    (void)!write(report, "r", 1);
    (void)!write(report, read_name(wk).empty() ? "n" : "a", 1);
}

/* brelt's pipe client, told to connect to the foreign server, is refused with access denied and
 * keeps serving its session. */
void redirect_to_pipe(Process & brelt, const std::string & pipe) {
    Client c;
    ASSERT_FALSE(open_session(c, brelt.port).empty());
    ASSERT_TRUE(c.command("1", "Locator", "redirect", {"{\"TransportName\":\"PIPE\",\"PipeName\":\"" + pipe + "\"}"}));
    std::string error = c.read_reply("1").at(2);
    EXPECT_NE(std::string::npos, error.find("\"AltCode\":5")) << error;
    ASSERT_TRUE(c.command("2", "Locator", "sync"));
    EXPECT_EQ("", c.read_reply("2").at(2));
}

/* brelt's pipe server, having refused the foreign client, serves a client of its own. */
void serve_own_client(Process &, const std::string & pipe) {
    Client c;
    ASSERT_TRUE(connect_pipe(c, pipe));
    ASSERT_EQ("Hello", c.read().at(2));
}

struct ForeignRootCase {
    const char * name;
    bool brelt_serves_pipe;
    void (*foreign)(const std::string & pipe, int report);
    void (*brelt_side)(Process & brelt, const std::string & pipe);
};

void PrintTo(const ForeignRootCase & tc, std::ostream * os) {
    *os << tc.name;
}

class ForeignRootPeer : public ::testing::TestWithParam<ForeignRootCase> {};

TEST_P(ForeignRootPeer, IsNotTakenForOurRoot) {
    // A container's processes are root and share our abstract names but not our pid namespace:
    // neither as the pipe's server nor as its client may one pass for a root peer of ours.
    if (geteuid() != 0) GTEST_SKIP() << "acting as a container's root needs root";
    const ForeignRootCase & tc = GetParam();
    std::string pipe = "//./pipe/brelt-test-" + std::to_string(getpid()) + "-" + tc.name;
    Process brelt;
    ASSERT_TRUE(tc.brelt_serves_pipe ? brelt.start_server({"-s", "PIPE:;PipeName=" + pipe}) : brelt.start_server());
    ForeignNamespace foreign;
    ASSERT_TRUE(foreign.start([&](int report) { tc.foreign(pipe, report); }));
    char ready = foreign.next();
    if (ready == 's') GTEST_SKIP() << "no pid namespace can be made here";
    ASSERT_EQ('r', ready);
    tc.brelt_side(brelt, pipe);
    EXPECT_EQ('n', foreign.next());
}

INSTANTIATE_TEST_SUITE_P(Pipes, ForeignRootPeer,
                         ::testing::Values(ForeignRootCase{"Server", false, impersonate_server, redirect_to_pipe},
                                           ForeignRootCase{"Client", true, act_as_client, serve_own_client}),
                         [](const ::testing::TestParamInfo<ForeignRootCase> & info) { return info.param.name; });

TEST(PipeConnect, MissingPipeIsAConnectError) {
    Process p;
    ASSERT_TRUE(p.start_server());
    Client c;
    ASSERT_FALSE(open_session(c, p.port).empty());
    ASSERT_TRUE(c.command("1", "Locator", "redirect", {"{\"TransportName\":\"PIPE\",\"PipeName\":\"//./pipe/none-" + std::to_string(getpid()) + "\"}"}));
    Message m = c.read_reply("1");
    EXPECT_NE(std::string::npos, m.at(2).find("\"AltCode\":10061")) << m.at(2);
    ASSERT_TRUE(c.command("2", "Locator", "sync"));
    EXPECT_EQ("", c.read_reply("2").at(2));
}

} // namespace
