// End-to-end tests of the ZEDIRavuro service with real processes: a target agent (a brelt, or
// the scripted fake target for what a brelt never sends), a front brelt that redirects every
// client to it with the qzcl stand-in on its module path, and raw TCF clients.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "okaptest/process_usage.h"
#include "okaptest/temp_dir.h"
#include "okaptest/wait_for.h"
#include "ctcf_channel.h"
#include "ctcf_module.h"
#include "script_front.h"

using namespace brelt_test;
using script_front::kService;

namespace {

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

std::string in_quotes(const std::string & text) { return "\"" + text + "\""; }

/* The JSON array of script lines that a run takes. */
std::string lines(const std::vector<std::string> & items) {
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

/* Run options that name the run. */
std::string run_id_option(const std::string & run_id) { return "{\"RunID\":" + in_quotes(run_id) + "}"; }

/* The script line that creates the (empty) file at path. */
std::string touch(const std::string & path) { return "open('" + path + "', 'w').close()"; }

/* A script that shows it runs by creating started, then spins until it is cancelled. */
std::string marked_spin(const std::string & started) { return lines({touch(started), "while True:", "    pass"}); }

/* Waits up to 60 s for a file a script writes (a loaded machine may start a script late). */
bool appears(const std::string & path) { return okaptest::waitForPath(path, 60); }

/* A client of the front whose requests fail the test when no reply comes. */
struct ScriptClient : script_front::FrontClient {
    Message call(const std::string & service, const std::string & name, std::initializer_list<std::string> args = {}) {
        Message m = FrontClient::call(service, name, args);
        EXPECT_TRUE(m.ok) << "no reply to " << service << "." << name;
        return m;
    }

    /* Sends a run without waiting for it; its token. */
    std::string start_run(const std::string & lines_json, const std::string & options = "{}") {
        std::string token = send(kService, "run", {lines_json, options});
        EXPECT_NE("", token) << "the run could not be sent";
        return token;
    }

    /* run: the reply (or the end of the stream), and the stateChanged events read before it. */
    Message run(const std::string & lines_json, const std::string & options = "{}", std::vector<Message> * events = nullptr,
                int wait_ms = kWaitMs) {
        std::string token = start_run(lines_json, options);
        for (;;) {
            Message m = wire.read(wait_ms);
            EXPECT_TRUE(m.ok) << "no reply to the run";
            if (!m.ok || m.eos) return m;
            if (m.at(0) == "E") {
                if (events != nullptr) events->push_back(m);
                continue;
            }
            if (m.at(1) == token) return m;
        }
    }

    /* Cancels the run of run_id (sent with token): the cancel succeeds, and the run's reply. */
    Message cancel(const std::string & token, const std::string & run_id) {
        EXPECT_EQ("", call(kService, "cancel", {in_quotes(run_id)}).at(2)) << "cancel of " << run_id;
        return wire.read_reply(token);
    }

    /* Connects the client to its script stream named by the property (StdOutID, StdInID); its id. */
    std::string connect_stream(const std::string & property_name) {
        std::string id = property(property_name);
        EXPECT_EQ("", call("Streams", "connect", {in_quotes(id)}).at(2)) << property_name << " " << id;
        return id;
    }

    /* What the script printed, read through Streams from its output stream: at least want bytes
     * unless the reads run dry first. */
    std::string read_output(const std::string & out_id, size_t want) {
        std::string got;
        for (int i = 0; i < 200 && got.size() < want; i++) {
            Message m = call("Streams", "read", {in_quotes(out_id), "65536"});
            if (!m.ok || !m.at(3).empty()) break;
            got += wire_test::unbase64(m.at(2));
        }
        return got;
    }

    /* Runs a script that must succeed; what it printed, read until it holds the text `until`. */
    std::string run_for_output(const std::string & lines_json, const std::string & until) {
        if (stdout_id.empty()) stdout_id = connect_stream("StdOutID");
        EXPECT_EQ("", run(lines_json).at(2));
        return read_output_until(stdout_id, until);
    }

    std::string stdout_id; /* the output stream run_for_output connected */

    /* What the script printed, read until it holds text or the reads run dry. */
    std::string read_output_until(const std::string & out_id, const std::string & text) {
        std::string got = read_output(out_id, 1);
        for (int i = 0; i < 100 && got.find(text) == std::string::npos; i++) got += read_output(out_id, 1);
        return got;
    }
};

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
    void SetUp() override { prepare_front(kStandIn); }

    /* The front's environment: the package, and under ThreadSanitizer no hook of __tls_get_addr
     * (the sanitizer's own hook crashes with a SEGV inside it when a new interpreter thread first
     * reaches greenlet's thread-local storage). */
    static void prepare_front(const Package & package) {
        setenv("OKAP_PYTHON_PATH", package.dir, 1);
        setenv("OKAP_QZCL_STANDIN", QZCL_PACKAGE_DIR, 1);
#if defined(__SANITIZE_THREAD__)
        const char * options = getenv("TSAN_OPTIONS");
        std::string tsan = options != nullptr ? std::string(options) + ":" : "";
        if (tsan.find("intercept_tls_get_addr") == std::string::npos)
            setenv("TSAN_OPTIONS", (tsan + "intercept_tls_get_addr=0").c_str(), 1);
#endif
    }

    void TearDown() override {
        unsetenv("OKAP_QZCL_TEST_SWITCHES");
        unsetenv("OKAP_QZCL_STANDIN");
        std::string errors = stop_front();
        /* Sanitizer reports of the front end up on its standard error; the leaks the embedded
         * interpreter reports at exit do not count. */
        for (const char * report : {"ERROR: AddressSanitizer", "UndefinedBehaviorSanitizer", "ThreadSanitizer"})
            EXPECT_EQ(std::string::npos, errors.find(report)) << report;
        if (HasFailure() && !errors.empty()) std::cerr << "The front's standard error:\n" << errors.substr(0, 16384) << "\n";
    }

    /* Stops the front; what it wrote to standard error, read to its end after the front was told
     * to stop. */
    std::string stop_front() {
        std::string errors;
        if (front.pid() > 0 && front.err() >= 0) {
            front.signal(SIGTERM);
            errors = read_all(front.err(), 30000);
        }
        front.stop();
        return errors;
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
        ASSERT_TRUE(script_front::start_front(front, target_port));
        ASSERT_TRUE(client.open(front.port)) << client.failure;
    }

    /* Opens c on the front and makes its first command, so its set-up is over. */
    void open_served(ScriptClient & c) {
        ASSERT_TRUE(c.open(front.port)) << c.failure;
        c.property("StdOutID");
    }

    /* Starts a run named run_id and cancels it once the file at mark shows the script got where
     * the cancel is to find it (a package that is not told the RunID cancels only a run that has
     * started); the run's error text. */
    std::string cancel_at_mark(const std::string & lines_json, const std::string & run_id, const std::string & mark) {
        std::string token = client.start_run(lines_json, run_id_option(run_id));
        if (!appears(mark)) {
            ADD_FAILURE() << "the script did not reach its mark";
            return "";
        }
        return client.cancel(token, run_id).at(2);
    }

    Process target;
    FakeTarget fake;
    Process front;
    ScriptClient client;
    okaptest::TempDir scratch{"qzcl"}; /* files the scripts write to show where they are */
};

/* The tests that drive the package, run with each package. */
class PackageService : public ScriptService, public ::testing::WithParamInterface<Package> {
protected:
    void SetUp() override { prepare_front(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Packages, PackageService, ::testing::Values(kStandIn, kStrict),
                         [](const ::testing::TestParamInfo<Package> & info) { return std::string(info.param.name); });

TEST_F(ScriptService, HelloListsTheTargetServicesAndTheScriptingServices) {
    start_with_brelt_target();
    for (const char * name : {"\"ZEDIRavuro\"", "\"Streams\"", "\"Diagnostics\"", "\"Locator\""})
        EXPECT_NE(std::string::npos, client.hello.find(name)) << client.hello;
}

TEST_P(PackageService, RunAnnouncesTheStateBeforeItsReply) {
    start_with_brelt_target();
    std::vector<Message> events;
    Message reply = client.run(lines({"x = 6 * 7"}), "{}", &events);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("stateChanged", events[0].at(2));
    EXPECT_NE(std::string::npos, events[0].at(3).find("\"RunCount\":1")) << events[0].at(3);
    EXPECT_EQ("", reply.at(2));
    EXPECT_EQ("null", reply.at(3));
    EXPECT_EQ(events[0].at(3), reply.at(4));
}

TEST_P(PackageService, ScriptOutputComesThroughItsClientsStream) {
    start_with_brelt_target();
    std::string out_id = client.connect_stream("StdOutID");
    std::string in_id = client.property("StdInID");
    EXPECT_EQ(0u, out_id.rfind("PYQZVSL", 0)) << out_id;
    EXPECT_EQ(0u, in_id.rfind("PYQZVSL", 0)) << in_id;
    EXPECT_EQ("", client.run(lines({"print('hello', 6 * 7)"})).at(2));
    EXPECT_EQ("hello 42\n", client.read_output(out_id, 9));
}

/* getState answers from the state the last run reported, so a package whose get_state fails
 * does not matter. */
TEST_P(PackageService, GetStateAnswersFromTheLastRunsState) {
    start_with_brelt_target();
    client.run(lines({"pass"}));
    client.run(lines({"import qzcl", "qzcl.set_test_switch('get_state', 'raise')"}));
    Message state = client.call(kService, "getState");
    EXPECT_EQ("", state.at(2));
    EXPECT_NE(std::string::npos, state.at(3).find("\"RunCount\":2")) << state.at(3);
}

TEST_P(PackageService, InputWrittenToTheScriptReachesIt) {
    start_with_brelt_target();
    std::string in_id = client.connect_stream("StdInID");
    std::string out_id = client.connect_stream("StdOutID");
    std::string token = client.start_run(lines({"print(input().upper())"}));
    // 300 bytes: more than one chunk of the package's input.
    std::string text(299, 'a');
    text += "\n";
    ASSERT_EQ("", client.call("Streams", "write", {in_quotes(in_id), "300", in_quotes(wire_test::base64(text))}).at(2));
    Message reply = client.wire.read_reply(token);
    EXPECT_EQ("", reply.at(2));
    EXPECT_EQ(std::string(299, 'A') + "\n", client.read_output(out_id, 300));
}

/* Input that no script reads fills the package's buffer (1 MiB), then the input stream; the
 * client's further writes wait unanswered instead of piling up in the server, and a script that
 * reads later gets every byte, in order, as the waiting writes move in. */
TEST_F(ScriptService, UnreadInputWaitsInTheStreamAndArrivesWhole) {
    start_with_brelt_target();
    std::string in_id = client.connect_stream("StdInID");
    std::string out_id = client.connect_stream("StdOutID");
    const int line_count = 2048, per_write = 64; /* lines of 1024 bytes: 2 MiB in writes of 64 KiB */
    const size_t writes = line_count / per_write, fitting = 16; /* the package takes 1 MiB */
    for (size_t w = 0; w < writes; w++) {
        std::string text;
        for (int i = 0; i < per_write; i++) {
            std::string number = std::to_string(static_cast<int>(w) * per_write + i);
            text += std::string(1023 - number.size(), '0') + number + "\n";
        }
        ASSERT_NE("", client.send("Streams", "write", {in_quotes(in_id), std::to_string(text.size()), in_quotes(wire_test::base64(text))}));
    }
    /* The next reply; events (a heartbeat of a slow run) are not answers to the writes. */
    auto next_reply = [&](int timeout_ms) {
        Message m;
        do m = client.wire.read(timeout_ms);
        while (m.ok && m.at(0) == "E");
        return m;
    };
    size_t answered = 0;
    for (; answered < fitting; answered++) {
        Message m = next_reply(kWaitMs);
        ASSERT_TRUE(m.ok) << "write " << answered << " was not answered, though the package has room for it";
        EXPECT_EQ("", m.at(2));
    }
    /* Whatever else is answered comes at once; the rest waits. */
    for (Message m = next_reply(500); m.ok; m = next_reply(500)) {
        EXPECT_EQ("", m.at(2));
        answered++;
    }
    EXPECT_LT(answered, writes - 8) << "writes past the package's buffer and the stream wait";

    std::string token = client.start_run(lines({"print(all(int(input()) == i for i in range(" + std::to_string(line_count) + ")))"}));
    Message reply;
    for (;;) {
        reply = client.wire.read();
        if (!reply.ok || reply.at(1) == token) break;
        if (reply.at(0) != "R") continue;
        EXPECT_EQ("", reply.at(2));
        answered++;
    }
    ASSERT_TRUE(reply.ok) << "no reply to the reading run";
    EXPECT_EQ("", reply.at(2));
    EXPECT_EQ(writes, answered);
    EXPECT_EQ("True\n", client.read_output(out_id, 5));
}

/* A run whose RunID is in use is refused until that run ended. The first run holds its RunID
 * until the test lets it end (or a minute passed). */
TEST_P(PackageService, ARunIDInUseIsRefusedUntilItsRunEnds) {
    start_with_brelt_target();
    std::string release = scratch / "release";
    std::string token = client.start_run(lines({"import os, time", "end = time.monotonic() + 60",
                                                "while not os.path.exists('" + release + "') and time.monotonic() < end:",
                                                "    time.sleep(0.01)"}),
                                         run_id_option("dup"));
    Message second = client.run(lines({"pass"}), run_id_option("dup"));
    EXPECT_NE(std::string::npos, second.at(2).find("A script with the same RunID identifier is still running"))
        << second.at(2);
    scratch.write("release", "");
    EXPECT_EQ("", client.wire.read_reply(token, 60000).at(2));
    EXPECT_EQ("", client.run(lines({"pass"}), run_id_option("dup")).at(2)) << "accepted once the first ended";
}

TEST_P(PackageService, AnEmptyRunAnswersWithoutErrorOrState) {
    start_with_brelt_target();
    Message empty = client.run("[]");
    EXPECT_EQ((std::vector<std::string>{"R", std::to_string(client.last_token), "", "null", "null"}), empty.parts);
}

TEST_P(PackageService, RefusalsCarryTheirTexts) {
    start_with_brelt_target();
    const struct {
        const char * what;
        std::function<Message(ScriptClient &)> ask;
        const char * text;
    } cases[] = {
        {"a script that raises", [](ScriptClient & c) { return c.run(lines({"1/0"})); }, "ZeroDivisionError"},
        {"a cancel of a RunID nothing runs under", [](ScriptClient & c) { return c.call(kService, "cancel", {"\"nothing\""}); },
         "None script with RunID=nothing is running"},
        {"a cancel without a RunID", [](ScriptClient & c) { return c.call(kService, "cancel", {"\"\""}); },
         "A RunID string must be specified"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        Message m = c.ask(client);
        EXPECT_NE(std::string::npos, m.at(2).find(c.text)) << m.at(2);
    }
}

/* Conflicting context options are a malformed command: the connection ends with the text. */
TEST_P(PackageService, ConflictingContextOptionsEndTheConnection) {
    start_with_brelt_target();
    Message conflict = client.run(lines({"pass"}), "{\"ContextID\":\"a\",\"Context\":{\"ContextID\":\"b\"}}");
    EXPECT_TRUE(conflict.eos);
    Message closing = client.wire.read(); // the error that follows the end of stream
    EXPECT_NE(std::string::npos, closing.at(0).find("Either \\\"Context\\\" or \\\"ContextID\\\" must be used."))
        << closing.at(0);
}

TEST_P(PackageService, CancelStopsTheNamedRun) {
    start_with_brelt_target();
    std::string started = scratch / "started";
    std::string error = cancel_at_mark(marked_spin(started), "spin", started);
    EXPECT_NE(std::string::npos, error.find("Script canceled")) << error;
}

/* One client's spinning script keeps nobody waiting: a command another client sends right as the
 * script starts, and one sent once it surely spins, are answered (10 s is the bound for "no hang":
 * the script never ends by itself), a new client gets its Hello, and the spinner's own cancel
 * comes through. A package that is not told the RunID cancels only a run that has started, so the
 * cancel is sent once the script shows it runs. */
TEST_P(PackageService, OtherClientsAreAnsweredWhileAScriptSpins) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_TRUE(other.open(front.port)) << other.failure;
    client.property("StdOutID");
    other.property("StdOutID");
    auto answered = [&](const char * when) {
        Message caps = other.FrontClient::call(kService, "getCapabilities", {}, 10000);
        ASSERT_TRUE(caps.ok) << "no answer " << when << " the other client's script spins";
        EXPECT_EQ("", caps.at(2));
    };
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        std::string run_id = "spin" + std::to_string(round);
        std::string started = scratch / run_id;
        std::string token = client.start_run(marked_spin(started), run_id_option(run_id));
        answered("as");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(appears(started)) << "the script did not start";
        answered("while");
        if (HasFatalFailure()) return;
        if (round % 5 == 0) {
            ScriptClient late;
            ASSERT_TRUE(late.open(front.port)) << late.failure;
        }
        Message reply = client.cancel(token, run_id);
        EXPECT_NE(std::string::npos, reply.at(2).find("canceled")) << reply.at(2);
    }
}

/* A script that spins until the test lets it go succeeds only if the other client's command was
 * answered during the spin, not after it. */
TEST_F(ScriptService, AFiniteSpinDoesNotDelayAnotherClient) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    std::string flag = scratch / "answered";
    std::string started = scratch / "started";
    std::string token = client.start_run(lines({
        "import os, time",
        touch(started),
        "end = time.monotonic() + 20",
        "while not os.path.exists('" + flag + "') and time.monotonic() < end:",
        "    pass",
        "if not os.path.exists('" + flag + "'):",
        "    raise RuntimeError('the other client was not answered during the spin')"}));
    ASSERT_TRUE(appears(started)) << "the script did not start";
    EXPECT_EQ("", other.call(kService, "getCapabilities").at(2));
    scratch.write("answered", "");
    Message reply = client.wire.read_reply(token, 30000);
    EXPECT_EQ("", reply.at(2));
}

/* The stand-in declares a RunID parameter and gets it: a run still queued behind another is
 * cancelled by name before it starts. */
TEST_F(ScriptService, AQueuedRunIsCancelledByItsRunID) {
    start_with_brelt_target();
    std::string first = client.start_run(lines({"while True:", "    pass"}), run_id_option("a"));
    std::string second = client.start_run(lines({"pass"}), run_id_option("b"));
    EXPECT_EQ("", client.call(kService, "cancel", {"\"b\""}).at(2));
    EXPECT_EQ("", client.call(kService, "cancel", {"\"a\""}).at(2));
    EXPECT_NE(std::string::npos, client.wire.read_reply(first).at(2).find("Script canceled"));
    EXPECT_NE(std::string::npos, client.wire.read_reply(second).at(2).find("canceled before it started"));
}

/* A queued run that the package refuses for its marker still takes the cancel sent while it
 * waited, so the cancel cannot stop a later run that reuses the RunID. */
TEST_F(ScriptService, ACancelOfAQueuedRunEndsWithThatRun) {
    start_with_brelt_target();
    std::string busy = client.start_run(lines({"while True:", "    pass"}), run_id_option("spin"));
    std::string queued = client.start_run(lines({"print('no')"}), "{\"RunID\":\"q\",\"MarkerEOS\":300}");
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
    EXPECT_EQ("", client.run(lines({"pass"}), run_id_option("q")).at(2));
}

TEST_F(ScriptService, ClientsAreIsolated) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_TRUE(other.open(front.port)) << other.failure;
    EXPECT_EQ("", client.run(lines({"secret = 1"})).at(2));
    Message m = other.run(lines({"secret"}));
    EXPECT_NE(std::string::npos, m.at(2).find("NameError")) << m.at(2);
    EXPECT_NE(client.property("StdOutID"), other.property("StdOutID"));
}

TEST_P(PackageService, ClosingAClientMidRunCleansUp) {
    start_with_brelt_target();
    std::string started = scratch / "started";
    std::string stopped = scratch / "stopped";
    {
        ScriptClient doomed;
        ASSERT_TRUE(doomed.open(front.port)) << doomed.failure;
        doomed.start_run(lines({"try:", "    " + touch(started), "    while True: pass", "finally:", "    " + touch(stopped)}));
        /* The client leaves only once its script runs, so the cleanup has a run to stop. */
        ASSERT_TRUE(appears(started)) << "the script did not start";
    }
    EXPECT_TRUE(appears(stopped)) << "cleanup stopped the running script";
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
    std::string out = client.run_for_output(lines({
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
    }), "burst");
    EXPECT_NE(std::string::npos, out.find("['Fake']")) << out;
    EXPECT_NE(std::string::npos, out.find("fake failure")) << out;
    EXPECT_NE(std::string::npos, out.find("25")) << out; // command unknown: 0x20019 - 0x20000
    EXPECT_NE(std::string::npos, out.find("b'\\x00\"\\xff\"\\x00'")) << out;
    EXPECT_NE(std::string::npos, out.find("[('Fake', 'burst', b'\"x\"\\x00\\xff\\x03\\x01\\x80\\x00')]")) << out;
}

/* A reply whose first field is data (Diagnostics echo answers with the string) is a success. */
TEST_F(ScriptService, AReplyStartingWithDataIsASuccess) {
    start_with_brelt_target();
    std::string out = client.run_for_output(lines({
        "import CTcf",
        "echo = CTcf.Channel().send_command(None, 'Diagnostics', 'echo', b'\"hi\"\\x00')",
        "print(echo.wait(), echo.error, bytes(echo.result))",
    }), "\n");
    EXPECT_NE(std::string::npos, out.find("None None b'\"hi\"\\x00'")) << out;
}

/* Tokens the script drops before their reply or expiry are freed when it comes (the sanitizer
 * builds see a fault). The script ends after a wait token due later than every dropped one. */
TEST_F(ScriptService, TokensDroppedBeforeTheirReplyAreFreedWhenItComes) {
    start_with_brelt_target();
    std::string out = client.run_for_output(lines({
        "import CTcf",
        "channel = CTcf.Channel()",
        "for i in range(20):",
        "    channel.send_command(None, 'Diagnostics', 'echo', b'\"dropped\"\\x00')",
        "    CTcf.getWaitToken(0.001 * i)",
        "last = channel.send_command(None, 'Diagnostics', 'echo', b'\"last\"\\x00')",
        "last.wait()",
        "CTcf.getWaitToken(0.05).wait()",
        "print('done')",
    }), "done");
    EXPECT_NE(std::string::npos, out.find("done")) << out;
    EXPECT_EQ("", client.run(lines({"pass"})).at(2)) << "the front goes on serving";
}

/* The cancel reaches the script while it waits for the target's reply: a thread of the script
 * shows that by a file once the script's frame has left the interpreter thread's stack (the run
 * is suspended in its wait). A package that is not told the RunID cancels the run that runs. */
TEST_P(PackageService, CancelWhileTheScriptWaitsForASlowTarget) {
    start_with_fake_target();
    std::string waiting = scratch / "waiting";
    std::string error = cancel_at_mark(lines({
        "import CTcf, sys, threading, time",
        "script, runner = sys._getframe(), threading.get_ident()",
        "def script_on_stack():",
        "    frame = sys._current_frames().get(runner)",
        "    while frame is not None and frame is not script:",
        "        frame = frame.f_back",
        "    return frame is not None",
        "def show_waiting():",
        "    while script_on_stack():",
        "        time.sleep(0.001)",
        "    " + touch(waiting),
        "threading.Thread(target=show_waiting, daemon=True).start()",
        "CTcf.Channel().send_command(None, 'Fake', 'slow', b'5000\\x00').wait()"}),
        "slow", waiting);
    EXPECT_NE(std::string::npos, error.find("canceled")) << error;
}

TEST_P(PackageService, APackageFailureDuringOutputEndsOnlyThatClient) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_TRUE(other.open(front.port)) << other.failure;
    client.run(lines({"import qzcl", "qzcl.set_test_switch('get_io_lock', 'return', 'not a bytearray')"}));
    client.start_run(lines({"print('x')"}));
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
    EXPECT_EQ("", client.call("Locator", "redirect", {props}).at(2));
    Message hello = client.wire.read();
    EXPECT_EQ("Hello", hello.at(2));
    EXPECT_NE(std::string::npos, hello.at(3).find("ZEDIRavuro")) << hello.at(3);
    EXPECT_EQ(out_id, client.connect_stream("StdOutID"));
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
        std::string busy = client.start_run(lines({"while True:", "    pass"}), run_id_option("busy"));
        waiting.insert(busy);
        for (int i = 0; i < c.accepted; i++) waiting.insert(client.start_run(lines({c.line})));
        std::string refused = client.start_run(lines({c.line}));
        Message m = client.wire.read_reply(refused);
        EXPECT_NE(std::string::npos, m.at(2).find(c.refusal)) << m.at(2);
        EXPECT_EQ(0u, m.at(2).find("{\"Code\":4,")) << m.at(2); /* 0x20004 on the wire */
        std::string cancel = client.send(kService, "cancel", {"\"busy\""});
        ASSERT_NE("", cancel);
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
/* The sanitizers hold freed memory back, so resident memory is compared in the plain builds only,
 * and their floods are smaller (each step is several times slower). */
constexpr bool kCompareResident = false;
constexpr int kFloodScale = 1;
#else
constexpr bool kCompareResident = true;
constexpr int kFloodScale = 5;
#endif

/* The front's resident memory grew by less than limit_kb from before to now (plain builds only). */
void expect_resident_growth_below(const okaptest::ProcessUsage & before, const okaptest::ProcessUsage & now, long limit_kb) {
    if (!kCompareResident) return;
    EXPECT_LT(now.rssKb - before.rssKb, limit_kb) << "resident kB " << before.rssKb << " -> " << now.rssKb;
}

/* A cancel waits for the package's answer, which for a run blocked in a system call comes only
 * once the run goes on. Further cancels of that run are refused at once instead of piling up
 * until then (each used to keep about 480 bytes), and the run can be cancelled again once the
 * answer came. The script blocks in open() of a FIFO until the test opens its other end, then
 * spins until the cancel stops it. */
TEST_F(ScriptService, CancelsOfARunWithACancelPendingAreRefusedAtOnce) {
    start_with_brelt_target();
    std::string fifo = scratch / "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::string started = scratch / "started";
    std::string run = client.start_run(lines({touch(started), "open('" + fifo + "').close()", "while True:", "    pass"}),
                                       run_id_option("held"));
    ASSERT_TRUE(appears(started)) << "the script did not start";
    std::string pending = client.send(kService, "cancel", {"\"held\""});
    ASSERT_NE("", pending);
    okaptest::ProcessUsage before = okaptest::processUsage(front.pid());
    const int batches = 20 * kFloodScale, per_batch = 1000;
    for (int b = 0; b < batches; b++) {
        std::set<std::string> sent;
        for (int i = 0; i < per_batch; i++) sent.insert(client.send(kService, "cancel", {"\"held\""}));
        while (!sent.empty()) {
            Message m = client.wire.read();
            ASSERT_TRUE(m.ok && !m.eos) << "a cancel was not answered at once";
            ASSERT_NE(pending, m.at(1)) << "the pending cancel was answered while the run is blocked";
            ASSERT_EQ(1u, sent.erase(m.at(1))) << m.at(0) << " " << m.at(1);
            ASSERT_NE(std::string::npos, m.at(2).find("A cancel of the script with RunID=held is already in progress"))
                << m.at(2);
        }
    }
    okaptest::ProcessUsage after = okaptest::processUsage(front.pid());
    expect_resident_growth_below(before, after, 8 * 1024);
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "the script waits in open()";
    close(fd);
    std::map<std::string, std::string> errors;
    while (errors.size() < 2) {
        Message m = client.wire.read();
        ASSERT_TRUE(m.ok && !m.eos);
        if (m.at(0) == "R") errors[m.at(1)] = m.at(2);
    }
    EXPECT_EQ("", errors[pending]);
    EXPECT_NE(std::string::npos, errors[run].find("Script canceled")) << errors[run];
    Message late = client.call(kService, "cancel", {"\"held\""});
    EXPECT_NE(std::string::npos, late.at(2).find("None script with RunID=held is running")) << late.at(2);
    /* The next run under that RunID takes a cancel like any other. */
    std::string again = client.start_run(lines({touch(scratch / "again"), "while True:", "    pass"}), run_id_option("held"));
    ASSERT_TRUE(appears(scratch / "again")) << "the second script did not start";
    EXPECT_NE(std::string::npos, client.cancel(again, "held").at(2).find("Script canceled"));
}

/* A script that announces output in a loop (the package would announce once per batch) queues one
 * notice per stream at a time: the front's memory stays where it was during the flood and after it
 * (it used to grow by hundreds of MB, which stayed), and another client is answered during it. */
TEST_F(ScriptService, AScriptAnnouncingOutputInALoopHoldsNothingAndDelaysNobody) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    client.property("StdOutID");
    okaptest::ProcessUsage before = okaptest::processUsage(front.pid());
    std::string started = scratch / "started", flooded = scratch / "flooded", release = scratch / "release";
    std::string token = client.start_run(lines({
        "import CTcf, os, time",
        touch(started),
        "end = time.monotonic() + 60",
        "calls = 0",
        "while not os.path.exists('" + release + "') and time.monotonic() < end:",
        "    for i in range(10000):",
        "        CTcf.notify_io('stdout')",
        "    calls += 10000",
        "    if calls == " + std::to_string(200000 * kFloodScale) + ":",
        "        " + touch(flooded)}));
    ASSERT_TRUE(appears(started)) << "the script did not start";
    auto answered = [&](const char * when) {
        Message caps = other.FrontClient::call(kService, "getCapabilities", {}, 10000);
        EXPECT_TRUE(caps.ok) << "no answer " << when;
        EXPECT_EQ("", caps.at(2));
    };
    answered("as the flood starts");
    ASSERT_TRUE(appears(flooded)) << "the script did not announce as often as it should";
    answered("once the flood is well under way");
    okaptest::ProcessUsage during = okaptest::processUsage(front.pid());
    scratch.write("release", "");
    EXPECT_EQ("", client.wire.read_reply(token, 60000).at(2));
    okaptest::ProcessUsage after = okaptest::processUsage(front.pid());
    expect_resident_growth_below(before, during, 16 * 1024);
    expect_resident_growth_below(before, after, 16 * 1024);
}

/* Up to 2 min for the front's usage to satisfy ok: ended clients go one after the other, slowly
 * on a loaded machine. */
okaptest::ProcessUsage wait_usage(pid_t pid, const std::function<bool(const okaptest::ProcessUsage &)> & ok) {
    return okaptest::waitForUsage(pid, ok, 120);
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
    okaptest::ProcessUsage before = okaptest::settledUsage(front.pid());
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
    okaptest::ProcessUsage after = wait_usage(front.pid(), [&](const okaptest::ProcessUsage & u) {
        return u.threads <= before.threads && u.fds <= before.fds;
    });
    EXPECT_EQ(before.threads, after.threads);
    EXPECT_EQ(before.fds, after.fds);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    /* A client used to keep about 2 MB: 300 of them 600 MB. (The sanitizers hold freed memory
     * back, so resident memory is compared in the plain builds only.) */
    EXPECT_LT(after.rssKb - before.rssKb, 32 * 1024) << "resident kB " << before.rssKb << " -> " << after.rssKb;
#endif
    EXPECT_EQ("", client.run(lines({"pass"})).at(2)) << "the front goes on serving";
}

/* A thread a script started that goes on after its client keeps only the client's interpreter:
 * the interpreter thread ends at once, the interpreter (and the thread that ends it, which waits
 * for the script's thread) once the script's thread has ended. The script's thread waits in
 * open() of a FIFO until the test opens its other end. */
TEST_F(ScriptService, AScriptThreadOutlivingItsClientKeepsOnlyItsInterpreter) {
    start_with_brelt_target();
    for (int i = 0; i < 3; i++) {
        ScriptClient warm;
        ASSERT_TRUE(warm.open(front.port)) << warm.failure;
        ASSERT_EQ("", warm.run(lines({"pass"})).at(2));
    }
    okaptest::ProcessUsage before = okaptest::settledUsage(front.pid());
    for (bool daemon : {true, false}) {
        SCOPED_TRACE(daemon ? "daemon thread" : "non-daemon thread");
        std::string fifo = scratch / (daemon ? "daemon_fifo" : "fifo");
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
        {
            ScriptClient lingering;
            ASSERT_TRUE(lingering.open(front.port)) << lingering.failure;
            ASSERT_EQ("", lingering.run(lines({
                "import threading",
                std::string("threading.Thread(target=open, args=('") + fifo + "',), daemon=" + (daemon ? "True" : "False") +
                    ").start()",
            })).at(2));
        }
        /* Only the script's thread and the end's thread are left of the client. */
        okaptest::ProcessUsage kept = wait_usage(front.pid(), [&](const okaptest::ProcessUsage & u) {
            return u.threads <= before.threads + 2;
        });
        EXPECT_EQ(before.threads + 2, kept.threads);
        /* The thread was started before the run ended, but may reach its open() only later. */
        int fd = -1;
        okaptest::waitFor([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 30);
        EXPECT_GE(fd, 0) << "the script's thread waits in open()";
        if (fd >= 0) close(fd);
        okaptest::ProcessUsage after = wait_usage(front.pid(), [&](const okaptest::ProcessUsage & u) {
            return u.threads <= before.threads;
        });
        EXPECT_EQ(before.threads, after.threads);
    }
    EXPECT_EQ("", client.run(lines({"pass"})).at(2)) << "the front goes on serving";
}

/* How long another client's getCapabilities took, in ms; -1 when no answer came within 30 s.
 * Every client is served by the front's dispatch thread, which no client's Python may hold for
 * long: kAnsweredMs is the generous bound (typically tens of ms; a callback that spins holds
 * the dispatch thread until it is interrupted after 1 s). */
constexpr long kAnsweredMs = 3000;

long answer_ms(ScriptClient & c) {
    auto start = std::chrono::steady_clock::now();
    Message caps = c.FrontClient::call(kService, "getCapabilities", {}, 30000);
    if (!caps.ok) return -1;
    EXPECT_EQ("", caps.at(2));
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return ms;
}

/* How long a new client took to get its Hello and its first command's answer (its set-up), in
 * ms; -1 when it failed. */
long new_client_ms(ScriptClient & c, int port) {
    auto start = std::chrono::steady_clock::now();
    if (!c.open(port)) return -1;
    if (c.property("StdOutID").empty()) return -1;
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

/* A callback on the dispatch thread that does not return is interrupted after its budget: one that
 * lets the TimeoutError end it leaves its client working; one that catches it and goes on is cut
 * off and its client closed. Meanwhile the others wait at most about the budget. */
TEST_F(ScriptService, ACallbackThatHoldsTheDispatchThreadIsInterrupted) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    const struct {
        const char * what;
        std::vector<std::string> body; /* of spin(), after it marked its start */
        bool closed;
    } cases[] = {
        {"spins", {"    while True:", "        pass"}, false},
        {"catches and spins on",
         {"    while True:", "        try:", "            while True:", "                pass",
          "        except BaseException:", "            pass"},
         true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        ScriptClient owner;
        ASSERT_TRUE(owner.open(front.port)) << owner.failure;
        std::string started = scratch / (std::string("callback_") + (c.closed ? "caught" : "plain"));
        std::vector<std::string> script = {"import CTcf", "def spin():", "    " + touch(started)};
        script.insert(script.end(), c.body.begin(), c.body.end());
        /* Due once the run has answered (its reply comes from the dispatch thread too). */
        script.push_back("CTcf.invokeLaterWithDelay(0.5, spin)");
        ASSERT_EQ("", owner.run(lines(script)).at(2));
        ASSERT_TRUE(appears(started)) << "the callback did not start";
        long waited = answer_ms(other);
        EXPECT_GE(waited, 0) << "the other client was not answered";
        EXPECT_LT(waited, kAnsweredMs);
        ScriptClient fresh;
        long setup = new_client_ms(fresh, front.port);
        EXPECT_GE(setup, 0) << "a new client was not served: " << fresh.failure;
        if (c.closed) {
            EXPECT_TRUE(owner.wire.wait_closed(30000)) << "the client of the callback stays";
        } else {
            EXPECT_EQ("", owner.run(lines({"print('still here')"})).at(2)) << "the client of the callback works on";
        }
    }
    EXPECT_EQ("", other.run(lines({"pass"})).at(2));
}

/* A script's handler of target events runs on the dispatch thread too, under the same budget: one
 * that spins is interrupted, the others wait at most about the budget, and its client works on. */
TEST_F(ScriptService, AnEventHandlerThatSpinsIsInterrupted) {
    start_with_fake_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    std::string started = scratch / "handler";
    ASSERT_EQ("", client.run(lines({
        "import CTcf",
        "class Events(CTcf.Channel):",
        "    def _eventHandler(self, service, name, data):",
        "        " + touch(started),
        "        while True:",
        "            pass",
        "channel = Events()",
        "channel.send_command(None, 'Fake', 'emit', None).wait()"})).at(2));
    ASSERT_TRUE(appears(started)) << "the event handler did not run";
    long waited = answer_ms(other);
    EXPECT_GE(waited, 0) << "the other client was not answered";
    EXPECT_LT(waited, kAnsweredMs);
    EXPECT_EQ("", client.run(lines({"print('still here')"})).at(2)) << "the client of the handler works on";
}

/* What a script sets as the switch interval does not decide how long the others wait: after
 * setswitchinterval(30), a spinning script lets another client's command and a new client's
 * set-up through within the bound, and the spinner is cancelled. */
TEST_F(ScriptService, ASwitchIntervalAScriptSetsDoesNotDelayTheOthers) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    ASSERT_EQ("", client.run(lines({"import sys", "sys.setswitchinterval(30)"})).at(2));
    std::string started = scratch / "spin";
    std::string token = client.start_run(marked_spin(started), run_id_option("spin"));
    ASSERT_TRUE(appears(started)) << "the script did not start";
    long waited = answer_ms(other);
    EXPECT_GE(waited, 0) << "the other client was not answered";
    EXPECT_LT(waited, kAnsweredMs);
    ScriptClient fresh;
    long setup = new_client_ms(fresh, front.port);
    EXPECT_GE(setup, 0) << "a new client was not served: " << fresh.failure;
    EXPECT_NE(std::string::npos, client.cancel(token, "spin").at(2).find("canceled"));
}

/* A new client's set-up (its interpreter, its CTcf module, import qzcl) runs off the dispatch
 * thread: while six clients spin and a new one is being set up, a client already served is
 * answered within the bound, and the new one is served too. */
TEST_F(ScriptService, ANewClientsSetUpDoesNotHoldTheOthersWhileManySpin) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    constexpr int kSpinners = 6;
    std::vector<ScriptClient> spinners(kSpinners);
    for (ScriptClient & spinner : spinners) {
        ASSERT_NO_FATAL_FAILURE(open_served(spinner));
    }
    for (int i = 0; i < kSpinners; i++) {
        std::string started = scratch / ("spinner" + std::to_string(i));
        spinners[i].start_run(marked_spin(started), run_id_option("spin"));
        ASSERT_TRUE(appears(started)) << "spinner " << i << " did not start";
    }
    ScriptClient fresh;
    ASSERT_TRUE(fresh.open(front.port)) << fresh.failure;
    std::string first = fresh.send(kService, "getProperties");
    ASSERT_NE("", first);
    for (int i = 0; i < 3; i++) {
        long waited = answer_ms(other);
        EXPECT_GE(waited, 0) << "the other client was not answered";
        EXPECT_LT(waited, kAnsweredMs);
    }
    Message props = fresh.wire.read_reply(first, 60000);
    EXPECT_TRUE(props.ok) << "the new client was not set up";
    EXPECT_EQ("", props.at(2));
    /* The spinners end with the front. */
}

/* A client's end runs its Python off the dispatch thread: while an atexit handler of the ended
 * client's interpreter waits (in open() of a FIFO until the test opens its other end), the others
 * are answered within the bound and a new client is served. */
TEST_F(ScriptService, AnEndedClientsAtexitHandlerDoesNotHoldTheOthers) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    std::string fifo = scratch / "atexit_fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::string exiting = scratch / "exiting";
    {
        ScriptClient leaving;
        ASSERT_TRUE(leaving.open(front.port)) << leaving.failure;
        /* exec'd at the end, so the package's instrumentation of script code is not involved. */
        ASSERT_EQ("", leaving.run(lines({
            "import atexit",
            "atexit.register(exec, \"" + touch(exiting) + "; open('" + fifo + "').close()\", {})"})).at(2));
    }
    ASSERT_TRUE(appears(exiting)) << "the ended client's atexit handler did not run";
    long waited = answer_ms(other);
    EXPECT_GE(waited, 0) << "the other client was not answered";
    EXPECT_LT(waited, kAnsweredMs);
    ScriptClient fresh;
    EXPECT_GE(new_client_ms(fresh, front.port), 0) << "a new client was not served: " << fresh.failure;
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << "the atexit handler waits in open()";
    if (fd >= 0) close(fd);
}

/* What a script is told when it posts past CTCF_POSTED_MAX, and when it sends past
 * CTCF_COMMANDS_MAX. */
std::string posted_refusal() {
    return "CTcf: this client already has " + std::to_string(CTCF_POSTED_MAX) +
           " calls, commands and wait tokens waiting for the dispatch thread; let some run first";
}
std::string commands_refusal() {
    return "CTcf: this client already has " + std::to_string(CTCF_COMMANDS_MAX) +
           " commands sent and not yet answered; wait for replies first";
}

/* A script posting to the dispatch thread in a loop (calls at the next turn, wait tokens, calls
 * far off that stay) is refused with RuntimeError once its client has the bound's worth on their
 * way: the front's memory stays where it was during the floods and after them, and another client
 * is answered during each flood and posts as before once the flooding client has gone. Each flood
 * goes on until the test has asked the other client and releases it. */
TEST_F(ScriptService, AScriptPostingInALoopIsRefusedPastItsBoundAndDelaysNobody) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_TRUE(other.open(front.port)) << other.failure;
    ASSERT_EQ("", other.run(lines({"pass"})).at(2));
    ASSERT_EQ("", client.run(lines({"import CTcf"})).at(2));
    okaptest::ProcessUsage before = okaptest::settledUsage(front.pid());
    const char * const posts[] = {
        "lambda: CTcf.invokeLaterWithDelay(0, tick)",
        "lambda: CTcf.getWaitToken(0.02)",
        "lambda: CTcf.invokeLaterWithDelay(1e6, tick)",
    };
    std::vector<std::string> script = {
        "import CTcf, os, time",
        "ran = [0]",
        "def tick():",
        "    ran[0] += 1",
        "def flood(i, post):",
        "    refused = 0",
        "    end = time.monotonic() + 60",
        "    while not os.path.exists('" + scratch / "release" + "%d' % i) and time.monotonic() < end:",
        "        try:",
        "            post()",
        "        except RuntimeError as e:",
        "            refused += 1",
        "            if refused == 1:",
        "                open('" + scratch / "refusal" + "%d' % i, 'w').write(str(e))",
        "            if refused == 1000:",
        "                open('" + scratch / "flooded" + "%d' % i, 'w').close()",
    };
    for (size_t i = 0; i < std::size(posts); i++) script.push_back("flood(" + std::to_string(i) + ", " + posts[i] + ")");
    ScriptClient flooder;
    ASSERT_TRUE(flooder.open(front.port)) << flooder.failure;
    std::string token = flooder.start_run(lines(script));
    okaptest::ProcessUsage during{};
    for (size_t i = 0; i < std::size(posts); i++) {
        SCOPED_TRACE(posts[i]);
        std::string n = std::to_string(i);
        ASSERT_TRUE(appears(scratch / ("flooded" + n))) << "the script was not refused as often as it should";
        long waited = answer_ms(other);
        EXPECT_GE(waited, 0) << "the other client was not answered";
        EXPECT_LT(waited, kAnsweredMs);
        during = okaptest::processUsage(front.pid());
        expect_resident_growth_below(before, during, 16 * 1024);
        std::ifstream refusal(scratch / ("refusal" + n));
        std::string text((std::istreambuf_iterator<char>(refusal)), std::istreambuf_iterator<char>());
        EXPECT_EQ(posted_refusal(), text);
        scratch.write("release" + n, "");
    }
    EXPECT_EQ("", flooder.wire.read_reply(token, 60000).at(2));
    /* The far-off calls stay with the client until it leaves: fewer than the bound can be posted
     * now. (Calls and tokens of the earlier floods may still be on their way and free their places
     * later, so the bound is filled up here instead of expecting it full already.) */
    const std::string max = std::to_string(CTCF_POSTED_MAX);
    EXPECT_EQ("", flooder.run(lines({"import CTcf", "n = 0", "try:",
                                     "    while n <= " + max + ":",
                                     "        CTcf.invokeLaterWithDelay(1e6, print)", "        n += 1",
                                     "except RuntimeError:", "    pass",
                                     "if n >= " + max + ":", "    raise AssertionError('%d posted' % n)"}))
                      .at(2));
    flooder.wire.close_socket();
    EXPECT_EQ("", client.run(lines({"CTcf.invokeLaterWithDelay(0, print)"})).at(2))
        << "another client posts as before";
    expect_resident_growth_below(before, okaptest::processUsage(front.pid()), 16 * 1024);
}

/* A script sending commands to the target in a loop, from its run, from a thread of its own and
 * from a callback on the dispatch thread, is refused with RuntimeError once its client has the
 * bound's worth on their way to the dispatch thread or unanswered: the front's memory stays where
 * it was (it used to grow without end), another client is answered during each flood, a cancel
 * stops a flooding run, and the flooding client's next command is answered as before. */
TEST_F(ScriptService, AScriptSendingCommandsInALoopIsRefusedPastItsBoundsAndDelaysNobody) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    ScriptClient flooder;
    ASSERT_NO_FATAL_FAILURE(open_served(flooder));
    const std::string release = scratch / "release", flooded = scratch / "flooded", refusal = scratch / "refusal";
    ASSERT_EQ("", flooder.run(lines({
        "import CTcf, os, threading, time",
        "channel = CTcf.Channel()",
        "def flood(i):",
        "    refused = 0",
        "    end = time.monotonic() + 60",
        "    while not os.path.exists('" + release + "%d' % i) and time.monotonic() < end:",
        "        try:",
        "            channel.send_command(None, 'Locator', 'sync', None)",
        "        except RuntimeError as e:",
        "            refused += 1",
        "            if refused == 1:",
        "                open('" + refusal + "%d' % i, 'w').write(str(e))",
        "            if refused == 1000:",
        "                open('" + flooded + "%d' % i, 'w').close()",
        "def in_thread(i):",
        "    t = threading.Thread(target=flood, args=(i,))",
        "    t.start()",
        "    t.join()",
        "def burst():",
        "    n, error = 0, None",
        "    try:",
        "        while n < 100000:",
        "            channel.send_command(None, 'Locator', 'sync', None)",
        "            n += 1",
        "    except BaseException as e:",
        "        error = e",
        "    open('" + refusal + "_burst', 'w').write('%d %r' % (n, error))"})).at(2));
    okaptest::ProcessUsage before = okaptest::settledUsage(front.pid());
    /* On the dispatch thread nothing it posts runs while it sends: the posting bound stops it. */
    ASSERT_EQ("", flooder.run(lines({"CTcf.invokeLaterWithDelay(0, burst)"})).at(2));
    ASSERT_TRUE(appears(refusal + "_burst")) << "the callback was not refused";
    {
        std::ifstream in(refusal + "_burst");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(std::to_string(CTCF_POSTED_MAX) + " RuntimeError('" + posted_refusal() + "')", text);
    }
    const struct {
        const char * what;
        const char * call;
        bool cancel; /* ended by a cancel of the run instead of its release file */
    } cases[] = {
        {"the run", "flood(0)", false},
        {"a thread of the script", "in_thread(1)", false},
        {"the run, cancelled", "flood(2)", true},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        const std::string n = std::to_string(i);
        std::string token = flooder.start_run(lines({cases[i].call}), run_id_option("flood" + n));
        ASSERT_TRUE(appears(flooded + n)) << "the script was not refused as often as it should";
        long waited = answer_ms(other);
        EXPECT_GE(waited, 0) << "the other client was not answered";
        EXPECT_LT(waited, kAnsweredMs);
        okaptest::ProcessUsage during = okaptest::processUsage(front.pid());
        expect_resident_growth_below(before, during, 16 * 1024);
        std::ifstream in(refusal + n);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(text == posted_refusal() || text == commands_refusal()) << "refused with: " << text;
        if (cases[i].cancel) {
            EXPECT_NE(std::string::npos, flooder.cancel(token, "flood" + n).at(2).find("canceled"));
        } else {
            scratch.write("release" + n, "");
            EXPECT_EQ("", flooder.wire.read_reply(token, 60000).at(2));
        }
    }
    /* What the floods left on their way is answered in a while; then commands go through again. */
    EXPECT_EQ("", flooder.run(lines({
        "end = time.monotonic() + 30",
        "while True:",
        "    try:",
        "        token = channel.send_command(None, 'Diagnostics', 'echo', b'\"again\"\\x00')",
        "        break",
        "    except RuntimeError:",
        "        if time.monotonic() > end: raise",
        "        time.sleep(0.01)",
        "token.wait()",
        "assert bytes(token.result) == b'\"again\"\\x00', token.result"})).at(2));
    flooder.wire.close_socket();
    expect_resident_growth_below(before, okaptest::processUsage(front.pid()), 16 * 1024);
}

/* A target that stops answering (stopped by SIGSTOP) leaves a script's commands unanswered: the
 * script is refused with RuntimeError once its client has CTCF_COMMANDS_MAX of them, while another
 * client is answered. The client then leaves with all of them unanswered: each is completed and
 * released, so its interpreter ends and the front is back to the threads it had; once the target
 * goes on, the other client's commands reach it as before. */
TEST_F(ScriptService, CommandsATargetLeavesUnansweredAreBoundedAndReleasedWithTheirClient) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    ASSERT_EQ("", other.run(lines({"import CTcf", "channel = CTcf.Channel()"})).at(2));
    const okaptest::ProcessUsage base = okaptest::settledUsage(front.pid());
    okaptest::ProcessUsage before{};
    {
        ScriptClient flooder;
        ASSERT_NO_FATAL_FAILURE(open_served(flooder));
        ASSERT_EQ("", flooder.run(lines({"import CTcf", "channel = CTcf.Channel()"})).at(2));
        before = okaptest::settledUsage(front.pid());
        target.signal(SIGSTOP);
        struct Resume {
            Process & stopped;
            ~Resume() { stopped.signal(SIGCONT); }
        } resume{target};
        /* Refusals by the posting bound only say the dispatch thread has not caught up yet. */
        std::string out = flooder.run_for_output(lines({
            "import time",
            "sent, refusal = 0, None",
            "end = time.monotonic() + 30",
            "while refusal is None and time.monotonic() < end:",
            "    try:",
            "        channel.send_command(None, 'Locator', 'sync', None)",
            "        sent += 1",
            "    except RuntimeError as e:",
            "        if 'not yet answered' in str(e):",
            "            refusal = str(e)",
            "        else:",
            "            time.sleep(0.001)",
            "print(sent, refusal)"}), "\n");
        EXPECT_EQ(std::to_string(CTCF_COMMANDS_MAX) + " " + commands_refusal() + "\n", out);
        long waited = answer_ms(other);
        EXPECT_GE(waited, 0) << "the other client was not answered";
        EXPECT_LT(waited, kAnsweredMs);
        okaptest::ProcessUsage during = okaptest::processUsage(front.pid());
        expect_resident_growth_below(before, during, 16 * 1024);
        flooder.wire.close_socket();
        okaptest::ProcessUsage after = wait_usage(front.pid(), [&](const okaptest::ProcessUsage & u) {
            return u.threads <= base.threads;
        });
        EXPECT_EQ(base.threads, after.threads) << "the leaving client's interpreter stays";
    }
    EXPECT_EQ("", other.run(lines({
        "token = channel.send_command(None, 'Diagnostics', 'echo', b'\"on\"\\x00')",
        "token.wait()",
        "assert bytes(token.result) == b'\"on\"\\x00', token.result"})).at(2));
}

/* A client's target channel that closes with commands of the client unanswered (its target is
 * killed, before or after the client left) completes all of them on the dispatch thread in one
 * pass, each with "Channel closed", and tells each Token's listener. A listener that returns hears
 * of every one; one that spins, as it is or catching the TimeoutError, holds the dispatch thread
 * about one budget for all of them, not one budget per command (12 s and 18 s here before): another
 * client is answered within the bound meanwhile. The client is led (by a redirect) to a target of
 * its own, stopped so that the commands stay unanswered. */
TEST_F(ScriptService, ListenersOfCommandsUnansweredAtAChannelCloseHoldTheOthersOnlyOnce) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    constexpr size_t kCommands = 12;
    const std::vector<std::string> returns = {"        pass"};
    const std::vector<std::string> spins = {"        while True:", "            pass"};
    const std::vector<std::string> catches = {
        "        while True:", "            try:", "                while True:", "                    pass",
        "            except BaseException:", "                pass"};
    const struct {
        const char * what;
        const std::vector<std::string> & body; /* of _error(self, e), after it wrote its line */
        bool spinning;
        bool client_leaves; /* instead of the target being killed */
    } cases[] = {
        {"returns, target killed", returns, false, false},
        {"spins, target killed", spins, true, false},
        {"catches and spins on, target killed", catches, true, false},
        {"spins, client leaves", spins, true, true},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto & c = cases[i];
        SCOPED_TRACE(c.what);
        Process own_target;
        ASSERT_TRUE(own_target.start_server());
        struct Kill {
            Process & target;
            ~Kill() { target.signal(SIGKILL); }
        } kill{own_target};
        ScriptClient owner;
        ASSERT_NO_FATAL_FAILURE(open_served(owner));
        std::string props =
            "{\"TransportName\":\"TCP\",\"Host\":\"127.0.0.1\",\"Port\":\"" + std::to_string(own_target.port) + "\"}";
        ASSERT_EQ("", owner.call("Locator", "redirect", {props}).at(2));
        ASSERT_EQ("Hello", owner.wire.read().at(2));
        const std::string heard = scratch / ("heard" + std::to_string(i));
        std::vector<std::string> script = {
            "import CTcf, os",
            "channel = CTcf.Channel()",
            "out = os.open('" + heard + "', os.O_WRONLY | os.O_CREAT | os.O_APPEND)",
            "class Listener:",
            "    def _error(self, e, write=os.write, out=out):",
            "        write(out, b'%s\\n' % str(e.get('Format')).encode())",
        };
        script.insert(script.end(), c.body.begin(), c.body.end());
        script.push_back("tokens = [channel.send_command(Listener(), 'Locator', 'sync', None) for i in range(" +
                         std::to_string(kCommands) + ")]");
        own_target.signal(SIGSTOP);
        ASSERT_EQ("", owner.run(lines(script)).at(2));
        /* Commands still on their way to the dispatch thread complete when they find the closed
         * channel, each in an event of its own. */
        if (c.client_leaves) owner.wire.close_socket();
        own_target.signal(SIGKILL);
        auto heard_lines = [&] {
            std::ifstream in(heard);
            std::vector<std::string> got;
            for (std::string line; std::getline(in, line);) got.push_back(line);
            return got;
        };
        if (c.spinning) {
            ASSERT_TRUE(appears(heard)) << "no listener was told";
            long waited = answer_ms(other);
            EXPECT_GE(waited, 0) << "the other client was not answered";
            EXPECT_LT(waited, kAnsweredMs);
        } else {
            EXPECT_TRUE(okaptest::waitFor([&] { return heard_lines().size() >= kCommands; }, 30))
                << "not every listener was told";
        }
        if (!c.client_leaves) {
            EXPECT_TRUE(owner.wire.wait_closed(30000)) << "the client stays without its target";
        }
        std::vector<std::string> got = heard_lines();
        if (!c.spinning) {
            EXPECT_EQ(kCommands, got.size());
        }
        for (const std::string & line : got) EXPECT_NE(std::string::npos, line.find("Channel closed")) << line;
    }
    EXPECT_EQ("", other.run(lines({"pass"})).at(2));
}

} // namespace
