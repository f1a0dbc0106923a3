/* The client API end to end: the daemon program serves, the test calls the public API as a program
 * on the target would, and a static program runs as the container's process in its namespace. */
#include "daemon_fixture.h"
#include "fs_fixture.h"
#include "layout_fixture.h"

#include "qmcProtocol.h"
#include "qmcRuntimeApi.h"
#include "qmcRuntimeClient.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

using qmctest::DaemonProcess;
using qmctest::TempDir;
using qmctest::waitFor;

/* Container status numbers of the state object. */
constexpr int kRunning = 2;
constexpr int kStopped = 3;

struct FreeText {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

std::string text(char *t)
{
    Text owned(t);
    return owned ? owned.get() : "<NULL>";
}

/* The container's program: "sleep" waits for a signal, "exit N" ends with status N. */
constexpr const char *kProgram = R"(#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char **argv) {
    if (argc > 2 && strcmp(argv[1], "exit") == 0) return atoi(argv[2]);
    for (;;) pause();
}
)";

/* Whether this host lets the runtime make namespaces; empty when it does. */
std::string namespacesRefused()
{
    int ns = qmnsCreate(QL_NS_DEFAULT);
    if (ns == -1)
        return std::string("namespaces are not available here: ") + strerror(errnoGet());
    qmnsDelete(ns);
    return "";
}

class ClientApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        QMC_NEED_PRIVATE_IPC(true);
        std::string why = namespacesRefused();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_FALSE(tmp_.path().empty());
        mkdir((tmp_ / "store").c_str(), 0755);
        std::string src = tmp_ / "app.c";
        qmctest::writeFile(src, kProgram);
        std::string cc = "gcc -static -O1 -o '" + (tmp_ / "app") + "' '" + src + "'";
        ASSERT_EQ(system(cc.c_str()), 0) << "a static program is needed: " << cc;
        env_ = {"QMC_BASE=" + (tmp_ / "store"), "QUILMAR_OVERLAY_ROOT=" + (tmp_ / "no-overlay")};
        ASSERT_TRUE(daemon_.startServing(env_));
    }

    void TearDown() override
    {
        daemon_.stop(SIGTERM);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    /* A bundle directory name under the scratch directory, with the program at /bin/app. */
    std::string makeBundle(const std::string &name, const std::string &args, const std::string &extra = "")
    {
        std::string dir = tmp_ / name;
        std::string cmd = "mkdir -p '" + dir + "/rootfs/bin' && cp '" + (tmp_ / "app") + "' '" + dir + "/rootfs/bin/app'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        qmctest::writeFile(dir + "/config.json",
                           R"({"ociVersion":"1.0.2","process":{"args":)" + args +
                               R"(,"cwd":"/","env":["PATH=/bin","A=1"]},"root":{"path":"rootfs"})" + extra + "}");
        return dir;
    }

    std::string state(const char *id) { return text(qmcState(id)); }

    /* The container's status as the daemon reports it, -1 when it has none. */
    int status(const char *id)
    {
        std::string s = state(id);
        std::smatch m;
        return std::regex_search(s, m, std::regex(R"("status":(\d))")) ? std::stoi(m[1]) : -1;
    }

    /* Children of the test that have ended but were not reaped (the containers' processes). */
    int reapChildren()
    {
        int n = 0;
        while (waitpid(-1, nullptr, WNOHANG) > 0)
            n++;
        return n;
    }

    TempDir tmp_;
    DaemonProcess daemon_;
    std::vector<std::string> env_;
};

/* How many processes have pid as their parent. */
int childrenOf(pid_t pid)
{
    int n = 0;
    DIR *proc = opendir("/proc");
    while (struct dirent *e = proc ? readdir(proc) : nullptr) {
        std::string stat = qmctest::readFile("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')'); /* "pid (name) S ppid ..." */
        if (close != std::string::npos && stat.size() > close + 4 && std::stol(stat.substr(close + 4)) == pid)
            n++;
    }
    if (proc)
        closedir(proc);
    return n;
}

/* The inspect text of a created container, formatted, with its creation time. */
std::string expectedInspect(const std::string &id, const std::string &created, const std::string &stateJson)
{
    return "[{\n"
           "\t\t\"Id\":\t\"" + id + "\",\n"
           "\t\t\"Created\":\t\"" + created + "\",\n"
           "\t\t\"Path\":\t\"/bin/app\",\n"
           "\t\t\"args\":\t[\"/bin/app\", \"sleep\"],\n"
           "\t\t\"State\":\t" + stateJson + ",\n"
           "\t\t\"Platform\":\t\"quilmar\",\n"
           "\t\t\"Name\":\t\"" + id + "\",\n"
           "\t\t\"HostConfig\":\t{\n"
           "\t\t\t\"option\":\t0,\n"
           "\t\t\t\"priority\":\t100,\n"
           "\t\t\t\"taskOption\":\t0,\n"
           "\t\t\t\"stackSize\":\t8192\n"
           "\t\t},\n"
           "\t\t\"Config\":\t{\n"
           "\t\t\t\"Hostname\":\t\"box\",\n"
           "\t\t\t\"Env\":\t[\"PATH=/bin\", \"A=1\"],\n"
           "\t\t\t\"Cmd\":\t[\"/bin/app\", \"sleep\"],\n"
           "\t\t\t\"Volumes\":\t\"\",\n"
           "\t\t\t\"WorkingDir\":\t\"/\",\n"
           "\t\t\t\"Entrypoint\":\t\"/bin/app\",\n"
           "\t\t\t\"Labels\":\t{\n"
           "\t\t\t\t\"org.example\":\t\"x\"\n"
           "\t\t\t}\n"
           "\t\t}\n"
           "\t}]";
}

std::string createdOf(const std::string &inspect)
{
    std::smatch m;
    return std::regex_search(inspect, m, std::regex(R"re("Created":\t"([^"]*)")re")) ? m[1].str() : "";
}

TEST_F(ClientApi, CreateStartStateListInspectKillDelete)
{
    makeBundle("b1", R"(["/bin/app","sleep"])", R"(,"hostname":"box","annotations":{"org.example":"x"})");
    ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
    ASSERT_EQ(qmcCreate("c1", "b1", 0, nullptr), OK) << errnoGet();
    std::string bundle = tmp_ / "b1";
    std::string created = R"({"ociVersion":"1.0.2","id":"c1","status":1,"bundle":")" + bundle + "\"}";
    EXPECT_EQ(state("c1"), created) << "a relative bundle path is sent absolute";
    EXPECT_EQ(text(qmcList()), "[" + created + "]");

    std::string inspect = text(qmcContainerInfoGet("c1"));
    std::string when = createdOf(inspect);
    EXPECT_TRUE(std::regex_match(when, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << when;
    EXPECT_EQ(inspect, expectedInspect("c1", when,
                                       "{\n\t\t\t\"Created\":\ttrue,\n\t\t\t\"Running\":\tfalse,\n"
                                       "\t\t\t\"Stopped\":\tfalse\n\t\t}"));

    ASSERT_EQ(qmcStart("c1", QMC_START_NO_WAIT), OK) << errnoGet();
    EXPECT_EQ(status("c1"), kRunning);
    EXPECT_EQ(createdOf(text(qmcContainerInfoGet("c1"))), when);
    EXPECT_EQ(text(qmcContainerInfoGet("c1")),
              expectedInspect("c1", when,
                              "{\n\t\t\t\"Running\":\ttrue,\n\t\t\t\"Stopped\":\tfalse,\n"
                              "\t\t\t\"Created\":\tfalse\n\t\t}"));
    EXPECT_EQ(qmcStart("c1", QMC_START_NO_WAIT), ERROR);
    EXPECT_EQ(errnoGet(), 16) << "started once only";
    EXPECT_EQ(qmcDelete("c1", 0), ERROR);
    EXPECT_EQ(errnoGet(), 16) << "a running container needs the force option";

    ASSERT_EQ(qmcKill("c1", QL_SIGTERM, 0), OK) << errnoGet();
    EXPECT_TRUE(waitFor([&] { return status("c1") == kStopped; }, 10))
        << "an ended process counts as ended before its parent reaps it: " << state("c1");
    EXPECT_EQ(reapChildren(), 1);
    EXPECT_EQ(qmcDelete("c1", 0), OK) << errnoGet();
    errnoSet(0);
    EXPECT_EQ(qmcState("c1"), nullptr);
    EXPECT_EQ(errnoGet(), QMC_ENODEV);
    EXPECT_EQ(text(qmcList()), "[]");
}

TEST_F(ClientApi, StartWithoutNoWaitReturnsThePidOnceTheProcessEnded)
{
    std::string bundle = makeBundle("b2", R"(["/bin/app","exit","3"])");
    ASSERT_EQ(qmcCreate("c2", bundle.c_str(), 0, nullptr), OK) << errnoGet();
    STATUS pid = qmcStart("c2", 0);
    EXPECT_GT(pid, 0) << errnoGet();
    EXPECT_EQ(reapChildren(), 0) << "the start reaped its process";
    EXPECT_EQ(status("c2"), kStopped);
    EXPECT_EQ(qmcKill("c2", QL_SIGTERM, QMC_KILL_ALL), OK) << "nothing left to signal";
    EXPECT_EQ(qmcDelete("c2", 0), OK) << errnoGet();
}

TEST_F(ClientApi, ForcedDeleteOfARunningContainerReturnsAtOnce)
{
    std::string bundle = makeBundle("b3", R"(["/bin/app","sleep"])");
    ASSERT_EQ(qmcCreate("c3", bundle.c_str(), 0, nullptr), OK) << errnoGet();
    ASSERT_EQ(qmcStart("c3", QMC_START_NO_WAIT), OK) << errnoGet();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qmcDelete("c3", QMC_DELETE_FORCE), OK) << errnoGet();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, QMC_CALL_TIMEOUT_SECONDS) << "the delete did not wait for the caller to reap";
    EXPECT_TRUE(waitFor([&] { return reapChildren() == 1; }, 5));
    EXPECT_EQ(text(qmcList()), "[]");
}

TEST_F(ClientApi, AFailedSpawnLeavesTheContainerStopped)
{
    std::string bundle = makeBundle("b4", R"(["/bin/missing"])");
    ASSERT_EQ(qmcCreate("c4", bundle.c_str(), 0, nullptr), OK) << errnoGet();
    EXPECT_EQ(qmcStart("c4", QMC_START_NO_WAIT), ERROR);
    EXPECT_EQ(errnoGet(), QMC_ERR_RTP_SPAWN_FAILED);
    EXPECT_EQ(status("c4"), kStopped) << "state stops reporting a process that never existed";
    EXPECT_EQ(qmcDelete("c4", 0), OK) << errnoGet();
}

/* A call that succeeds leaves the caller's error number as it was, whatever it did on the way (timed
 * waits, queues, probes that found nothing): each public call in turn, from an image's unpack to the
 * container's delete. */
TEST_F(ClientApi, SuccessfulCallsLeaveTheErrorNumberAsItWas)
{
    qmctest::LayoutBuilder layout(tmp_ / "layout");
    layout.addImage({.layers = {qmctest::simpleLayer()}});
    std::string bundle = tmp_ / "unpacked";
    qmctest::ScopedEnv noOverlay("QUILMAR_OVERLAY_ROOT", (tmp_ / "no-overlay").c_str());
    makeBundle("b7", R"(["/bin/app","exit","0"])");
    std::string b7 = tmp_ / "b7";
    auto made = [](char *t) { return Text(t) != nullptr; };
    const struct {
        const char *name;
        std::function<bool()> call;
    } calls[] = {
        {"qmcImageInfoGet", [&] { return made(qmcImageInfoGet(layout.dir().c_str())); }},
        {"qmcUnpack",
         [&] { return qmcUnpack(bundle.c_str(), layout.dir().c_str(), nullptr, 0, nullptr) == OK; }},
        {"qmcDaemonIsAlive", [] { return qmcDaemonIsAlive() == TRUE; }},
        {"qmcCreate", [&] { return qmcCreate("c7", b7.c_str(), 0, nullptr) == OK; }},
        {"qmcState", [&] { return made(qmcState("c7")); }},
        {"qmcList", [&] { return made(qmcList()); }},
        {"qmcContainerInfoGet", [&] { return made(qmcContainerInfoGet("c7")); }},
        {"qmcStart", [] { return qmcStart("c7", 0) > 0; }},
        {"qmcKill", [] { return qmcKill("c7", QL_SIGTERM, QMC_KILL_ALL) == OK; }},
        {"qmcDelete", [] { return qmcDelete("c7", 0) == OK; }},
    };
    constexpr int kCallersNumber = 4242;
    for (const auto &c : calls) {
        errnoSet(kCallersNumber);
        EXPECT_TRUE(c.call()) << c.name << " failed: " << errnoGet();
        EXPECT_EQ(errnoGet(), kCallersNumber) << c.name;
    }
}

/* An inspect reply of about 60 KB (a long environment) through the daemon's queue. */
TEST_F(ClientApi, ALongInspectReplyArrivesWhole)
{
    std::string env;
    for (int i = 0; i < 58; i++)
        env += (i ? ",\"" : "\"") + std::string("V") + std::to_string(i) + "=" + std::string(1000, 'a' + i % 26) + "\"";
    std::string bundle = makeBundle("b5", R"(["/bin/app","sleep"])");
    std::string config = qmctest::readFile(bundle + "/config.json");
    std::string shortEnv = R"(["PATH=/bin","A=1"])";
    config.replace(config.find(shortEnv), shortEnv.size(), "[" + env + "]");
    qmctest::writeFile(bundle + "/config.json", config);
    ASSERT_EQ(qmcCreate("c5", bundle.c_str(), 0, nullptr), OK) << errnoGet();
    Text inspect(qmcContainerInfoGet("c5"));
    ASSERT_TRUE(inspect) << errnoGet();
    std::string s = inspect.get();
    EXPECT_GT(s.size(), 58000u);
    for (int i = 0; i < 58; i++)
        EXPECT_NE(s.find("\"V" + std::to_string(i) + "=" + std::string(1000, 'a' + i % 26) + "\""), std::string::npos) << i;
    EXPECT_EQ(qmcDelete("c5", 0), OK);
}

/* After a run of the whole lifecycle and an orderly stop, nothing of the runtime is left. */
TEST_F(ClientApi, NothingIsLeftBehind)
{
    std::string bundle = makeBundle("b6", R"(["/bin/app","sleep"])");
    ASSERT_EQ(qmcCreate("c6", bundle.c_str(), 0, nullptr), OK) << errnoGet();
    ASSERT_EQ(qmcStart("c6", QMC_START_NO_WAIT), OK) << errnoGet();
    ASSERT_EQ(qmcKill("c6", QL_SIGKILL, QMC_KILL_ALL), OK);
    ASSERT_EQ(qmcDelete("c6", QMC_DELETE_FORCE), OK) << errnoGet();
    pid_t daemon = daemon_.pid();
    daemon_.stop(SIGTERM);
    reapChildren();

    EXPECT_EQ(kill(daemon, 0), -1) << "the daemon is gone";
    std::string mounts = qmctest::readFile("/proc/self/mountinfo");
    EXPECT_EQ(mounts.find(tmp_.path()), std::string::npos) << mounts;
    EXPECT_EQ(mq_unlink(QMC_DAEMON_QUEUE), -1) << "the daemon's queue is removed";
    EXPECT_EQ(mq_unlink(qmctest::ownReplyName().c_str()), -1) << "no reply queue is left";
    DIR *d = opendir((tmp_ / "store/containers").c_str());
    int entries = 0;
    while (d != nullptr && readdir(d) != nullptr)
        entries++;
    if (d != nullptr)
        closedir(d);
    EXPECT_LE(entries, 2) << "no container directory is left in the store";
    EXPECT_EQ(childrenOf(getpid()), 0) << "no process of the test is left";
}

/* Stands in for the daemon on "/qmc": answers a start with the given start object, and every other
 * request with success, until it goes; it notes whether a process handle was stored. */
class FakeDaemon {
public:
    explicit FakeDaemon(std::string startObject) : start_(std::move(startObject))
    {
        q_ = msgQOpen(QMC_DAEMON_QUEUE, QMC_DAEMON_QUEUE_DEPTH, QMC_MSG_SIZE, 1, OM_CREATE | OM_EXCL);
        if (q_ != nullptr && qlMsgQServe(q_) == OK)
            thread_ = std::thread([this] { serve(); });
    }
    ~FakeDaemon()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (q_ != nullptr) {
            msgQClose(q_);
            msgQUnlink(QMC_DAEMON_QUEUE);
        }
    }
    bool serving() const { return thread_.joinable(); }
    bool stored() const { return stored_; }

private:
    void serve()
    {
        char buf[QMC_MSG_SIZE];
        while (!stop_) {
            ssize_t n = msgQReceive(q_, buf, sizeof buf, sysClkRateGet() / 20);
            qmcRequest req;
            if (n < 0 || qmcRequestDecode(buf, static_cast<size_t>(n), &req) != OK)
                continue;
            stored_ = stored_ || req.cmdId == QMC_STORE_STATE;
            std::string text = R"({"errno":0,"body":[)" + (req.cmdId == QMC_START ? start_ : "") + "]}";
            std::vector<char> frame(QMC_MSG_HEADER_SIZE + text.size());
            qmcFrameWrite(frame.data(), frame.size(), req.replyName, req.cmdId, text.data(), text.size());
            MSG_Q_ID reply = msgQOpen(req.replyName, 0, 0, 0, 0);
            if (reply != nullptr) {
                qmcFrameSend(reply, frame.data(), frame.size(), 5 * sysClkRateGet());
                msgQClose(reply);
            }
        }
    }
    std::string start_;
    MSG_Q_ID q_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stored_{false};
};

/* The client spawns a container's program only into the namespace the start object names: an object
 * without a valid "nsId" (none, -1, beyond an int) is refused with 77 and runs nothing on the host. */
TEST(ClientStart, StartObjectWithoutANamespaceRunsNothing)
{
    QMC_NEED_PRIVATE_IPC(true);
    TempDir tmp;
    std::string marker = tmp / "ran";
    for (const char *nsId : {"", R"(,"nsId":-1)", R"(,"nsId":0)", R"(,"nsId":4294967296)"}) {
        FakeDaemon fake(R"({"appPath":"/bin/sh","arg":["sh","-c","echo > ')" + marker +
                        R"('"],"priority":100,"stackSize":8192)" + nsId + R"(,"cwd":"/","posixFlags":384})");
        ASSERT_TRUE(fake.serving());
        errnoSet(0);
        EXPECT_EQ(qmcStart("c", QMC_START_NO_WAIT), ERROR) << nsId;
        EXPECT_EQ(errnoGet(), QMC_EBADMSG) << nsId;
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        EXPECT_FALSE(qmctest::exists(marker)) << nsId << ": the program ran on the host";
        EXPECT_FALSE(fake.stored()) << nsId;
        unlink(marker.c_str());
    }
}

} // namespace
