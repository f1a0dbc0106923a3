// End-to-end tests of the ZEDIRavuro service with real processes: a target agent (a brelt, or
// the scripted fake target for what a brelt never sends), a front brelt that redirects every
// client to it with the qzcl stand-in on its module path, and raw TCF clients.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "brelt_fixture.h"

using namespace brelt_test;

namespace {

constexpr const char * kService = "ZEDIRavuro";

/* The scripted fake target, owned by the test and stopped by PID; its standard input stays open
 * while it runs. */
class FakeTarget {
public:
    bool start() {
        okaptest::ChildOptions how;
        how.in = okaptest::Stream::Pipe;
        how.out = okaptest::Stream::Pipe;
        std::string script = std::string(SCRIPTING_TEST_DIR) + "/fake_target.py";
        if (!child_.start({"/usr/bin/python3", script}, how)) return false;
        std::string line;
        bool ok = read_line(child_.out(), line) && line.rfind("PORT ", 0) == 0;
        if (ok) port = std::stoi(line.substr(5));
        return ok;
    }

    void stop() { child_.stop(); }

    int port = 0;

private:
    okaptest::ChildProcess child_;
};

/* A client of the front: it sends its Hello first, then reads the Hello that the front sends
 * once the target has answered. */
struct ScriptClient {
    Client wire;
    std::string hello;
    int last_token = 0;

    /* Locator events of the front (a peer's heartbeat) may come first. The Hello comes once the
     * front connected onward and heard the target, which a loaded machine may take long for:
     * the wait is generous. What went wrong is kept in failure. */
    bool open(int port, int hello_wait_ms = 60000) {
        if (!wire.connect_tcp(port)) return failed("connect: " + std::string(strerror(errno)));
        if (!wire.hello("[]")) return failed("sending the Hello: " + std::string(strerror(errno)));
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            Message m = wire.read(hello_wait_ms);
            if (!m.ok) return failed("no Hello after " + waited_ms(start) + " ms (time-out or connection closed)");
            if (m.eos) return failed("the front ended the connection after " + waited_ms(start) + " ms");
            if (m.at(0) != "E") return failed("a message other than an event before the Hello: " + m.at(0));
            if (m.at(2) != "Hello") continue;
            hello = m.at(3);
            return true;
        }
    }

    bool failed(const std::string & what) {
        failure = what;
        return false;
    }

    static std::string waited_ms(std::chrono::steady_clock::time_point since) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
        return std::to_string(ms.count());
    }

    std::string failure;

    std::string next_token() { return std::to_string(++last_token); }

    Message call(const std::string & service, const std::string & name, std::initializer_list<std::string> args = {}) {
        std::string token = next_token();
        EXPECT_TRUE(wire.command(token, service, name, args));
        return wire.read_reply(token);
    }

    /* run: the reply, and the stateChanged events read before it. */
    Message run(const std::string & lines_json, const std::string & options = "{}", std::vector<Message> * events = nullptr,
                int wait_ms = kWaitMs) {
        std::string token = next_token();
        EXPECT_TRUE(wire.command(token, kService, "run", {lines_json, options}));
        for (;;) {
            Message m = wire.read(wait_ms);
            if (!m.ok || m.eos) return m;
            if (m.at(0) == "E") {
                if (events != nullptr) events->push_back(m);
                continue;
            }
            if (m.at(1) == token) return m;
        }
    }

    std::string property(const std::string & name) {
        Message m = call(kService, "getProperties");
        std::smatch match;
        std::regex re("\"" + name + "\":\"([^\"]*)\"");
        std::string props = m.at(3);
        return std::regex_search(props, match, re) ? match[1].str() : "";
    }

    /* Everything the script printed so far, read through Streams from its output stream. */
    std::string read_output(const std::string & out_id, size_t want) {
        std::string got;
        for (int i = 0; i < 200 && got.size() < want; i++) {
            Message m = call("Streams", "read", {"\"" + out_id + "\"", "65536"});
            if (!m.ok || !m.at(3).empty()) break;
            got += wire_test::unbase64(m.at(2));
        }
        return got;
    }
};

/* Waits up to 60 s for a file a script writes (a loaded machine may start a script late). */
bool appears(const std::string & path) {
    struct stat st;
    for (int i = 0; i < 6000; i++) {
        if (stat(path.c_str(), &st) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

/* A file name for this test process. */
std::string scratch_file(const std::string & name) {
    std::string path = testing::TempDir() + "/qzcl_" + name + "_" + std::to_string(getpid());
    unlink(path.c_str());
    return path;
}

std::string encode_base64(const std::string & bytes) {
    static const char * t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        for (int k = 3; k >= 0; k--) out += t[(v >> (6 * k)) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (i + 1 < bytes.size() ? (unsigned char)bytes[i + 1] << 8 : 0);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? t[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string lines(std::initializer_list<std::string> items) {
    std::string json = "[";
    for (const std::string & item : items) {
        if (json.size() > 1) json += ",";
        json += "\"";
        for (char c : item) {
            if (c == '"' || c == '\\') json += '\\';
            json += c;
        }
        json += "\"";
    }
    return json + "]";
}

/* A qzcl package for the front: the stand-in, or the test package written strictly to the call
 * contract (which runs the stand-in's engine, found through OKAP_QZCL_STANDIN). */
struct Package {
    const char * name;
    const char * dir;
};
const Package kStandIn{"StandIn", QZCL_PACKAGE_DIR};
void PrintTo(const Package & package, std::ostream * os) { *os << package.name; }
const Package kStrict{"Strict", SCRIPTING_TEST_DIR "/strict_qzcl"};

class ScriptService : public ::testing::Test {
protected:
    void SetUp() override { use_package(kStandIn); }

    static void use_package(const Package & package) {
        setenv("OKAP_PYTHON_PATH", package.dir, 1);
        setenv("OKAP_QZCL_STANDIN", QZCL_PACKAGE_DIR, 1);
    }

    void TearDown() override {
        unsetenv("OKAP_QZCL_TEST_SWITCHES");
        unsetenv("OKAP_QZCL_STANDIN");
        front.stop();
        // Sanitizer reports of the front (leaks excepted) end up on its standard error.
        std::string errors = read_all(front.err(), 0);
        EXPECT_EQ(std::string::npos, errors.find("AddressSanitizer")) << errors;
        EXPECT_EQ(std::string::npos, errors.find("ThreadSanitizer")) << errors;
    }

    void start_with_brelt_target() {
        ASSERT_TRUE(target.start_server());
        start_front(target.port);
    }

    void start_with_fake_target() {
        ASSERT_TRUE(fake.start());
        start_front(fake.port);
    }

    void start_front(int target_port) {
        ASSERT_TRUE(front.start_server({"-r", "TCP:127.0.0.1:" + std::to_string(target_port)}));
        ASSERT_TRUE(client.open(front.port));
    }

    Process target;
    FakeTarget fake;
    Process front;
    ScriptClient client;
};

/* The tests that drive the package, run with each package. */
class PackageService : public ScriptService, public ::testing::WithParamInterface<Package> {
protected:
    void SetUp() override { use_package(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Packages, PackageService, ::testing::Values(kStandIn, kStrict),
                         [](const ::testing::TestParamInfo<Package> & info) { return std::string(info.param.name); });

TEST_F(ScriptService, HelloListsTheTargetServicesAndTheScriptingServices) {
    start_with_brelt_target();
    for (const char * name : {"\"ZEDIRavuro\"", "\"Streams\"", "\"Diagnostics\"", "\"Locator\""})
        EXPECT_NE(std::string::npos, client.hello.find(name)) << client.hello;
}

TEST_P(PackageService, RunAnnouncesTheStateBeforeItsReplyAndOutputComesThroughStreams) {
    start_with_brelt_target();
    std::string out_id = client.property("StdOutID");
    std::string in_id = client.property("StdInID");
    EXPECT_EQ(0u, out_id.rfind("PYQZVSL", 0)) << out_id;
    EXPECT_EQ(0u, in_id.rfind("PYQZVSL", 0)) << in_id;
    ASSERT_EQ("", client.call("Streams", "connect", {"\"" + out_id + "\""}).at(2));

    std::vector<Message> events;
    Message reply = client.run(lines({"print('hello', 6 * 7)"}), "{}", &events);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("stateChanged", events[0].at(2));
    EXPECT_NE(std::string::npos, events[0].at(3).find("\"RunCount\":1")) << events[0].at(3);
    EXPECT_EQ("", reply.at(2));
    EXPECT_EQ("null", reply.at(3));
    EXPECT_EQ(events[0].at(3), reply.at(4));
    EXPECT_EQ("hello 42\n", client.read_output(out_id, 9));

    // getState answers from the cache: a package whose get_state fails does not matter.
    client.run(lines({"import qzcl", "qzcl.set_test_switch('get_state', 'raise')"}));
    Message state = client.call(kService, "getState");
    EXPECT_EQ("", state.at(2));
    EXPECT_NE(std::string::npos, state.at(3).find("\"RunCount\":2")) << state.at(3);
}

TEST_P(PackageService, InputWrittenToTheScriptReachesIt) {
    start_with_brelt_target();
    std::string in_id = client.property("StdInID");
    std::string out_id = client.property("StdOutID");
    client.call("Streams", "connect", {"\"" + in_id + "\""});
    client.call("Streams", "connect", {"\"" + out_id + "\""});
    std::string token = client.next_token();
    ASSERT_TRUE(client.wire.command(token, kService, "run", {lines({"print(input().upper())"}), "{}"}));
    // 300 bytes: more than one chunk of the package's input.
    std::string text(299, 'a');
    text += "\n";
    std::string data = "\"" + wire_test::base64(text) + "\"";
    ASSERT_EQ("", client.call("Streams", "write", {"\"" + in_id + "\"", "300", data}).at(2));
    Message reply = client.wire.read_reply(token);
    EXPECT_EQ("", reply.at(2));
    EXPECT_EQ(std::string(299, 'A') + "\n", client.read_output(out_id, 300));
}

/* Input that no script reads fills the package's buffer (1 MiB), then the input stream; the
 * client's further writes wait unanswered instead of piling up in the server, and a script that
 * reads later gets every byte, in order, as the waiting writes move in. */
TEST_F(ScriptService, UnreadInputWaitsInTheStreamAndArrivesWhole) {
    start_with_brelt_target();
    std::string in_id = client.property("StdInID");
    std::string out_id = client.property("StdOutID");
    client.call("Streams", "connect", {"\"" + in_id + "\""});
    client.call("Streams", "connect", {"\"" + out_id + "\""});
    const int line_count = 2048, per_write = 64; /* lines of 1024 bytes: 2 MiB in writes of 64 KiB */
    const size_t writes = line_count / per_write;
    for (size_t w = 0; w < writes; w++) {
        std::string text;
        for (int i = 0; i < per_write; i++) {
            std::string number = std::to_string(static_cast<int>(w) * per_write + i);
            text += std::string(1023 - number.size(), '0') + number + "\n";
        }
        ASSERT_TRUE(client.wire.command(client.next_token(), "Streams", "write",
                                        {"\"" + in_id + "\"", std::to_string(text.size()), "\"" + encode_base64(text) + "\""}));
    }
    size_t answered = 0;
    for (Message m = client.wire.read(500); m.ok; m = client.wire.read(500)) {
        EXPECT_EQ("", m.at(2));
        answered++;
    }
    EXPECT_GE(answered, 16u);
    EXPECT_LT(answered, writes - 8) << "writes past the package's buffer and the stream wait";

    std::string token = client.next_token();
    ASSERT_TRUE(client.wire.command(token, kService, "run",
                                    {lines({"print(all(int(input()) == i for i in range(" + std::to_string(line_count) + ")))"}), "{}"}));
    Message reply;
    for (;;) {
        reply = client.wire.read();
        if (!reply.ok || reply.at(1) == token) break;
        if (reply.at(0) != "R") continue;
        EXPECT_EQ("", reply.at(2));
        answered++;
    }
    EXPECT_EQ("", reply.at(2));
    EXPECT_EQ(writes, answered);
    EXPECT_EQ("True\n", client.read_output(out_id, 5));
}

TEST_P(PackageService, RefusedRunsGiveTheirTexts) {
    start_with_brelt_target();
    std::string token = client.next_token();
    ASSERT_TRUE(client.wire.command(token, kService, "run",
                                    {lines({"import time", "time.sleep(1)"}), "{\"RunID\":\"dup\"}"}));
    Message second = client.run(lines({"pass"}), "{\"RunID\":\"dup\"}");
    EXPECT_NE(std::string::npos, second.at(2).find("A script with the same RunID identifier is still running"))
        << second.at(2);
    EXPECT_EQ("", client.wire.read_reply(token).at(2));
    EXPECT_EQ("", client.run(lines({"pass"}), "{\"RunID\":\"dup\"}").at(2)) << "accepted once the first ended";

    Message empty = client.run("[]");
    EXPECT_EQ((std::vector<std::string>{"R", std::to_string(client.last_token), "", "null", "null"}), empty.parts);

    Message failed = client.run(lines({"1/0"}));
    EXPECT_NE(std::string::npos, failed.at(2).find("ZeroDivisionError")) << failed.at(2);

    Message cancel = client.call(kService, "cancel", {"\"nothing\""});
    EXPECT_NE(std::string::npos, cancel.at(2).find("None script with RunID=nothing is running")) << cancel.at(2);
    cancel = client.call(kService, "cancel", {"\"\""});
    EXPECT_NE(std::string::npos, cancel.at(2).find("A RunID string must be specified")) << cancel.at(2);

    // Conflicting context options are a malformed command: the connection ends with the text.
    Message conflict = client.run(lines({"pass"}), "{\"ContextID\":\"a\",\"Context\":{\"ContextID\":\"b\"}}");
    EXPECT_TRUE(conflict.eos);
    Message closing = client.wire.read(); // the error that follows the end of stream
    EXPECT_NE(std::string::npos, closing.at(0).find("Either \\\"Context\\\" or \\\"ContextID\\\" must be used."))
        << closing.at(0);
}

/* A package that is not told the RunID cancels only a run that has started, so the cancel is sent
 * once the script shows it runs. */
TEST_P(PackageService, CancelStopsTheNamedRun) {
    start_with_brelt_target();
    std::string started = scratch_file("cancel_started");
    std::string token = client.next_token();
    ASSERT_TRUE(client.wire.command(token, kService, "run",
        {lines({"open('" + started + "', 'w').close()", "while True:", "    pass"}), "{\"RunID\":\"spin\"}"}));
    ASSERT_TRUE(appears(started)) << "the script did not start";
    unlink(started.c_str());
    EXPECT_EQ("", client.call(kService, "cancel", {"\"spin\""}).at(2));
    Message reply = client.wire.read_reply(token);
    EXPECT_NE(std::string::npos, reply.at(2).find("Script canceled")) << reply.at(2);
}

/* One client's spinning script keeps nobody waiting: a command another client sends right as the
 * script starts, and one sent once it surely spins, are answered (10 s is the bound for "no hang":
 * the script never ends by itself), a new client gets its Hello, and the spinner's own cancel
 * comes through. A package that is not told the RunID cancels only a run that has started, so the
 * cancel is sent once the script shows it runs. */
TEST_P(PackageService, OtherClientsAreAnsweredWhileAScriptSpins) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_TRUE(other.open(front.port));
    client.property("StdOutID");
    other.property("StdOutID");
    std::string started = scratch_file("spin_round");
    auto answered = [&](const char * when) {
        std::string caps_token = other.next_token();
        ASSERT_TRUE(other.wire.command(caps_token, kService, "getCapabilities", {}));
        Message caps = other.wire.read_reply(caps_token, 10000);
        ASSERT_TRUE(caps.ok) << "no answer " << when << " the other client's script spins";
        EXPECT_EQ("", caps.at(2));
    };
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        std::string run_id = "\"spin" + std::to_string(round) + "\"";
        std::string token = client.next_token();
        ASSERT_TRUE(client.wire.command(token, kService, "run",
            {lines({"open('" + started + "', 'w').close()", "while True:", "    pass"}), "{\"RunID\":" + run_id + "}"}));
        answered("as");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(appears(started)) << "the script did not start";
        unlink(started.c_str());
        answered("while");
        if (HasFatalFailure()) return;
        if (round % 5 == 0) {
            ScriptClient late;
            ASSERT_TRUE(late.open(front.port));
        }
        Message cancel = client.call(kService, "cancel", {run_id});
        ASSERT_TRUE(cancel.ok);
        EXPECT_EQ("", cancel.at(2));
        Message reply = client.wire.read_reply(token);
        EXPECT_NE(std::string::npos, reply.at(2).find("canceled")) << reply.at(2);
    }
}

/* A script that spins until the test lets it go succeeds only if the other client's command was
 * answered during the spin, not after it. */
TEST_F(ScriptService, AFiniteSpinDoesNotDelayAnotherClient) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_TRUE(other.open(front.port));
    other.property("StdOutID");
    std::string flag = scratch_file("spin");
    std::string started = scratch_file("spin_started");
    std::string token = client.next_token();
    ASSERT_TRUE(client.wire.command(token, kService, "run", {lines({
        "import os, time",
        "open('" + started + "', 'w').close()",
        "end = time.monotonic() + 20",
        "while not os.path.exists('" + flag + "') and time.monotonic() < end:",
        "    pass",
        "if not os.path.exists('" + flag + "'):",
        "    raise RuntimeError('the other client was not answered during the spin')"}), "{}"}));
    ASSERT_TRUE(appears(started)) << "the script did not start";
    EXPECT_EQ("", other.call(kService, "getCapabilities").at(2));
    std::ofstream(flag).close();
    Message reply = client.wire.read_reply(token, 30000);
    EXPECT_EQ("", reply.at(2));
    unlink(flag.c_str());
    unlink(started.c_str());
}

/* The stand-in declares a RunID parameter and gets it: a run still queued behind another is
 * cancelled by name before it starts. */
TEST_F(ScriptService, AQueuedRunIsCancelledByItsRunID) {
    start_with_brelt_target();
    std::string first = client.next_token();
    ASSERT_TRUE(client.wire.command(first, kService, "run", {lines({"while True:", "    pass"}), "{\"RunID\":\"a\"}"}));
    std::string second = client.next_token();
    ASSERT_TRUE(client.wire.command(second, kService, "run", {lines({"pass"}), "{\"RunID\":\"b\"}"}));
    EXPECT_EQ("", client.call(kService, "cancel", {"\"b\""}).at(2));
    Message cancel;
    for (int i = 0; i < 100; i++) {
        cancel = client.call(kService, "cancel", {"\"a\""});
        if (!cancel.ok || cancel.at(2).empty()) break;
    }
    EXPECT_EQ("", cancel.at(2));
    EXPECT_NE(std::string::npos, client.wire.read_reply(first).at(2).find("Script canceled"));
    EXPECT_NE(std::string::npos, client.wire.read_reply(second).at(2).find("canceled before it started"));
}

/* A queued run that the package refuses for its marker still takes the cancel sent while it
 * waited, so the cancel cannot stop a later run that reuses the RunID. */
TEST_F(ScriptService, ACancelOfAQueuedRunEndsWithThatRun) {
    start_with_brelt_target();
    std::string busy = client.next_token();
    ASSERT_TRUE(client.wire.command(busy, kService, "run", {lines({"while True:", "    pass"}), "{\"RunID\":\"spin\"}"}));
    std::string queued = client.next_token();
    ASSERT_TRUE(client.wire.command(queued, kService, "run", {lines({"print('no')"}), "{\"RunID\":\"q\",\"MarkerEOS\":300}"}));
    EXPECT_EQ("", client.call(kService, "cancel", {"\"q\""}).at(2));
    EXPECT_EQ("", client.call(kService, "cancel", {"\"spin\""}).at(2));
    std::map<std::string, std::string> errors;
    while (errors.size() < 2) {
        Message m = client.wire.read();
        ASSERT_TRUE(m.ok);
        if (m.at(0) == "R") errors[m.at(1)] = m.at(2);
    }
    EXPECT_NE(std::string::npos, errors[busy].find("Script canceled")) << errors[busy];
    EXPECT_NE(std::string::npos, errors[queued].find("canceled before it started")) << errors[queued];
    EXPECT_EQ("", client.run(lines({"pass"}), "{\"RunID\":\"q\"}").at(2));
}

TEST_F(ScriptService, ClientsAreIsolated) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_TRUE(other.open(front.port));
    EXPECT_EQ("", client.run(lines({"secret = 1"})).at(2));
    Message m = other.run(lines({"secret"}));
    EXPECT_NE(std::string::npos, m.at(2).find("NameError")) << m.at(2);
    EXPECT_NE(client.property("StdOutID"), other.property("StdOutID"));
}

TEST_P(PackageService, ClosingAClientMidRunCleansUp) {
    start_with_brelt_target();
    std::string marker = testing::TempDir() + "/qzcl_cleanup_" + std::to_string(getpid());
    std::string started = marker + "_started";
    unlink(marker.c_str());
    unlink(started.c_str());
    /* Waits up to 10 s for a file the script writes. */
    {
        ScriptClient doomed;
        ASSERT_TRUE(doomed.open(front.port));
        ASSERT_TRUE(doomed.wire.command("1", kService, "run",
            {lines({"try:", "    open('" + started + "', 'w').close()", "    while True: pass", "finally:",
                    "    open('" + marker + "', 'w').close()"}), "{}"}));
        /* The client leaves only once its script runs, so the cleanup has a run to stop. */
        ASSERT_TRUE(appears(started)) << "the script did not start";
    }
    EXPECT_TRUE(appears(marker)) << "cleanup stopped the running script";
    unlink(marker.c_str());
    unlink(started.c_str());
    EXPECT_EQ("", client.run(lines({"pass"})).at(2)) << "the front goes on serving";
}

TEST_F(ScriptService, TargetStreamsAreReachedThroughTheForwarding) {
    start_with_brelt_target();
    client.property("StdOutID"); // the script streams exist in the front
    Message made = client.call("Diagnostics", "createTestStreams", {"100", "100"});
    ASSERT_EQ("", made.at(2));
    std::string in = made.at(3), out = made.at(4);
    EXPECT_EQ(0u, in.rfind("\"PYQZVS", 0)) << in;
    EXPECT_EQ(std::string::npos, in.find("PYQZVSL")) << in;
    ASSERT_EQ("", client.call("Streams", "connect", {in}).at(2));
    ASSERT_EQ("", client.call("Streams", "connect", {out}).at(2));
    ASSERT_EQ("", client.call("Streams", "write", {in, "3", "\"YWJj\""}).at(2));
    Message read = client.call("Streams", "read", {out, "10"});
    EXPECT_EQ("", read.at(3));
    EXPECT_EQ("\"YWJj\"", read.at(2));
    Message subscribed = client.call("Streams", "subscribe", {"\"Diagnostics\""});
    EXPECT_EQ("", subscribed.at(2));
    EXPECT_NE(std::string::npos, client.call("Streams", "subscribe", {"\"Diagnostics\""}).at(2).find("Already subscribed"));
}

TEST_F(ScriptService, ScriptCommandsReachTheTargetAndItsEventsReachTheScript) {
    start_with_fake_target();
    std::string out_id = client.property("StdOutID");
    client.call("Streams", "connect", {"\"" + out_id + "\""});
    Message m = client.run(lines({
        "import CTcf",
        "class Events(CTcf.Channel):",
        "    seen = []",
        "    def _eventHandler(self, service, name, data):",
        "        self.seen.append((service, name, bytes(data)))",
        "channel = Events()",
        "print(sorted(channel.get_remote_services()))",
        "token = channel.send_command(None, 'Fake', 'emit', None)",
        "token.wait()",
        "failed = channel.send_command(None, 'Fake', 'fail', None)",
        "error = failed.wait()",
        "print(error.args[0]['Format'])",
        "unknown = channel.send_command(None, 'Fake', 'nothing', None)",
        "print(unknown.wait().args[0]['Code'])",
        "echo = channel.send_command(None, 'Fake', 'echo', b'\"\\xff\"\\x00')",
        "echo.wait()",
        "print(bytes(echo.result))",
        "import time",
        "while not Events.seen: time.sleep(0.01)",
        "print(Events.seen)",
    }));
    EXPECT_EQ("", m.at(2));
    std::string out = client.read_output(out_id, 1);
    for (int i = 0; i < 100 && out.find("burst") == std::string::npos; i++) out += client.read_output(out_id, 1);
    EXPECT_NE(std::string::npos, out.find("['Fake']")) << out;
    EXPECT_NE(std::string::npos, out.find("fake failure")) << out;
    EXPECT_NE(std::string::npos, out.find("25")) << out; // command unknown: 0x20019 - 0x20000
    EXPECT_NE(std::string::npos, out.find("b'\\x00\"\\xff\"\\x00'")) << out;
    EXPECT_NE(std::string::npos, out.find("[('Fake', 'burst', b'\"x\"\\x00\\xff\\x03\\x01\\x80\\x00')]")) << out;
}

/* A reply whose first field is data (Diagnostics echo answers with the string) is a success;
 * tokens the script drops before their reply or expiry are freed when it comes. */
TEST_F(ScriptService, RepliesOfAnyShapeAndDroppedTokens) {
    start_with_brelt_target();
    std::string out_id = client.property("StdOutID");
    client.call("Streams", "connect", {"\"" + out_id + "\""});
    Message m = client.run(lines({
        "import CTcf, time",
        "channel = CTcf.Channel()",
        "echo = channel.send_command(None, 'Diagnostics', 'echo', b'\"hi\"\\x00')",
        "print(echo.wait(), echo.error, bytes(echo.result))",
        "for i in range(20):",
        "    channel.send_command(None, 'Diagnostics', 'echo', b'\"dropped\"\\x00')",
        "    CTcf.getWaitToken(0.001 * i)",
        "last = channel.send_command(None, 'Diagnostics', 'echo', b'\"last\"\\x00')",
        "last.wait()",
        "time.sleep(0.05)",
        "print('done')",
    }));
    EXPECT_EQ("", m.at(2));
    std::string out = client.read_output(out_id, 1);
    for (int i = 0; i < 100 && out.find("done") == std::string::npos; i++) out += client.read_output(out_id, 1);
    EXPECT_NE(std::string::npos, out.find("None None b'\"hi\"\\x00'")) << out;
    EXPECT_EQ("", client.run(lines({"pass"})).at(2)) << "the front goes on serving";
}

TEST_P(PackageService, CancelWhileTheScriptWaitsForASlowTarget) {
    start_with_fake_target();
    std::string started = scratch_file("slow_started");
    std::string token = client.next_token();
    ASSERT_TRUE(client.wire.command(token, kService, "run",
        {lines({"import CTcf", "open('" + started + "', 'w').close()",
                "CTcf.Channel().send_command(None, 'Fake', 'slow', b'5000\\x00').wait()"}),
         "{\"RunID\":\"slow\"}"}));
    /* Started: a package that is not told the RunID cancels the run that is running. */
    ASSERT_TRUE(appears(started)) << "the script did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unlink(started.c_str());
    EXPECT_EQ("", client.call(kService, "cancel", {"\"slow\""}).at(2));
    Message reply = client.wire.read_reply(token);
    EXPECT_NE(std::string::npos, reply.at(2).find("canceled")) << reply.at(2);
}

TEST_P(PackageService, APackageFailureDuringOutputEndsOnlyThatClient) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_TRUE(other.open(front.port));
    client.run(lines({"import qzcl", "qzcl.set_test_switch('get_io_lock', 'return', 'not a bytearray')"}));
    client.run(lines({"print('x')"}));
    EXPECT_TRUE(client.wire.wait_closed());
    EXPECT_EQ("", other.run(lines({"print('still here')"})).at(2));
}

TEST_P(PackageService, AFailedSetUpIsTriedAgainByTheNextCommand) {
    setenv("OKAP_QZCL_TEST_SWITCHES", "initialize=raise*1", 1);
    start_with_brelt_target();
    Message first = client.call(kService, "cancel", {"\"x\""});
    EXPECT_NE(std::string::npos, first.at(2).find("qzcl test switch: initialize fails")) << first.at(2);
    Message again = client.call(kService, "cancel", {"\"x\""});
    EXPECT_NE(std::string::npos, again.at(2).find("None script with RunID=x is running")) << again.at(2);
}

TEST_F(ScriptService, ARedirectThroughTheProxyKeepsTheClient) {
    start_with_brelt_target();
    Process second;
    ASSERT_TRUE(second.start_server());
    std::string out_id = client.property("StdOutID");
    client.run(lines({"kept = 5"}));
    std::string props = "{\"TransportName\":\"TCP\",\"Host\":\"127.0.0.1\",\"Port\":\"" + std::to_string(second.port) + "\"}";
    std::string token = client.next_token();
    ASSERT_TRUE(client.wire.command(token, "Locator", "redirect", {props}));
    Message reply = client.wire.read_reply(token);
    EXPECT_EQ("", reply.at(2));
    Message hello = client.wire.read();
    EXPECT_EQ("Hello", hello.at(2));
    EXPECT_NE(std::string::npos, hello.at(3).find("ZEDIRavuro")) << hello.at(3);
    EXPECT_EQ(out_id, client.property("StdOutID"));
    client.call("Streams", "connect", {"\"" + out_id + "\""});
    EXPECT_EQ("", client.run(lines({"print(kept)"})).at(2));
    EXPECT_EQ("5\n", client.read_output(out_id, 2));
}

/* Requests waiting for a client's interpreter thread are bounded in number (64, the running one
 * included) and in bytes (16 MiB of script text): past either the request is refused with
 * 0x20004, and once they were answered the client queues again. */
TEST_F(ScriptService, WaitingRequestsAreBoundedPerClient) {
    start_with_brelt_target();
    const struct {
        const char * what;
        std::string line;
        int accepted; /* behind the busy run */
        const char * refusal;
    } cases[] = {
        {"count", "pass", 63, "Too many scripting requests waiting: at most 64 per client"},
        {"bytes", "#" + std::string((1 << 20) - 1, 'x'), 15, "Scripting requests waiting would pass 16777216 bytes per client"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::string> waiting;
        std::string busy = client.next_token();
        ASSERT_TRUE(client.wire.command(busy, kService, "run", {lines({"while True:", "    pass"}), "{\"RunID\":\"busy\"}"}));
        waiting.insert(busy);
        for (int i = 0; i < c.accepted; i++) {
            std::string token = client.next_token();
            ASSERT_TRUE(client.wire.command(token, kService, "run", {lines({c.line}), "{}"}));
            waiting.insert(token);
        }
        std::string refused = client.next_token();
        ASSERT_TRUE(client.wire.command(refused, kService, "run", {lines({c.line}), "{}"}));
        Message m = client.wire.read_reply(refused);
        EXPECT_NE(std::string::npos, m.at(2).find(c.refusal)) << m.at(2);
        EXPECT_EQ(0u, m.at(2).find("{\"Code\":4,")) << m.at(2); /* 0x20004 on the wire */
        std::string cancel = client.next_token();
        ASSERT_TRUE(client.wire.command(cancel, kService, "cancel", {"\"busy\""}));
        waiting.insert(cancel);
        std::map<std::string, std::string> errors;
        while (!waiting.empty()) {
            Message r = client.wire.read();
            ASSERT_TRUE(r.ok && !r.eos);
            if (r.at(0) != "R" || waiting.erase(r.at(1)) == 0) continue;
            errors[r.at(1)] = r.at(2);
        }
        EXPECT_NE(std::string::npos, errors[busy].find("canceled")) << errors[busy];
        EXPECT_EQ("", errors[cancel]);
        errors.erase(busy);
        errors.erase(cancel);
        for (const auto & [token, error] : errors) EXPECT_EQ("", error) << "run " << token;
        EXPECT_EQ("", client.run(lines({c.line})).at(2)) << "accepted again";
    }
}

/* What the front holds: threads, descriptors and resident kilobytes, read from /proc. */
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

/* Polls for up to 2 min until the front's usage satisfies ok (ended clients go one after the
 * other, slowly on a loaded machine); the last reading. */
template <typename Ok>
Usage wait_usage(pid_t pid, Ok ok) {
    Usage u = usage_of(pid);
    for (int i = 0; i < 2400 && !ok(u); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        u = usage_of(pid);
    }
    return u;
}

/* The front's usage once it stopped changing (the ends of earlier clients done). */
Usage settled_usage(pid_t pid) {
    Usage last = usage_of(pid);
    for (int same = 0, i = 0; same < 10 && i < 400; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Usage now = usage_of(pid);
        same = now.threads == last.threads && now.fds == last.fds ? same + 1 : 0;
        last = now;
    }
    return last;
}

/* A client that connects, runs one line and leaves: its interpreter, interpreter thread and
 * everything its Python held go with it. The front makes each client's interpreter at its first
 * run and ends a leaving client's on its dispatch thread, which a loaded machine makes slow: a cycle
 * waits up to a minute for each answer. */
TEST_F(ScriptService, ClientsThatComeAndGoLeaveNothingBehind) {
    start_with_brelt_target();
    auto cycle = [&] {
        ScriptClient c;
        ASSERT_TRUE(c.open(front.port)) << c.failure;
        ASSERT_EQ("", c.run(lines({"x = [0] * 1000", "print(len(x))"}), "{}", nullptr, 60000).at(2));
    };
    for (int i = 0; i < 30; i++) cycle();
    Usage before = settled_usage(front.pid());
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    /* Threads and descriptors a client left would show after any number of cycles; the many
     * cycles are for resident memory, which the sanitizer builds do not compare (and where each
     * cycle is several times slower). */
    constexpr int kCycles = 100;
#else
    constexpr int kCycles = 300;
#endif
    for (int i = 0; i < kCycles; i++) {
        cycle();
        if (HasFatalFailure()) return;
    }
    Usage after = wait_usage(front.pid(), [&](const Usage & u) { return u.threads <= before.threads && u.fds <= before.fds; });
    EXPECT_EQ(before.threads, after.threads);
    EXPECT_EQ(before.fds, after.fds);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    /* A client used to keep about 2 MB: 300 of them 600 MB. (The sanitizers hold freed memory
     * back, so resident memory is compared in the plain builds only.) */
    EXPECT_LT(after.rss_kb - before.rss_kb, 32 * 1024) << "resident kB " << before.rss_kb << " -> " << after.rss_kb;
#endif
    EXPECT_EQ("", client.run(lines({"pass"})).at(2)) << "the front goes on serving";
}

/* A thread a script started that goes on after its client keeps only the client's interpreter:
 * the interpreter thread ends at once, the interpreter once the script's thread has ended. The
 * thread waits in open() of a FIFO until the test opens its other end. */
TEST_F(ScriptService, AScriptThreadOutlivingItsClientKeepsOnlyItsInterpreter) {
    start_with_brelt_target();
    std::string fifo = testing::TempDir() + "/qzcl_linger_" + std::to_string(getpid());
    for (int i = 0; i < 3; i++) {
        ScriptClient warm;
        ASSERT_TRUE(warm.open(front.port));
        ASSERT_EQ("", warm.run(lines({"pass"})).at(2));
    }
    Usage before = settled_usage(front.pid());
    for (bool daemon : {true, false}) {
        SCOPED_TRACE(daemon ? "daemon thread" : "non-daemon thread");
        unlink(fifo.c_str());
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
        {
            ScriptClient lingering;
            ASSERT_TRUE(lingering.open(front.port));
            ASSERT_EQ("", lingering.run(lines({
                "import threading",
                std::string("threading.Thread(target=open, args=('") + fifo + "',), daemon=" + (daemon ? "True" : "False") +
                    ").start()",
            })).at(2));
        }
        /* Only the script's thread is left of the client. */
        Usage kept = wait_usage(front.pid(), [&](const Usage & u) { return u.threads <= before.threads + 1; });
        EXPECT_EQ(before.threads + 1, kept.threads);
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0) << "the script's thread waits in open()";
        if (fd >= 0) close(fd);
        Usage after = wait_usage(front.pid(), [&](const Usage & u) { return u.threads <= before.threads; });
        EXPECT_EQ(before.threads, after.threads);
    }
    unlink(fifo.c_str());
    EXPECT_EQ("", client.run(lines({"pass"})).at(2)) << "the front goes on serving";
}

} // namespace
