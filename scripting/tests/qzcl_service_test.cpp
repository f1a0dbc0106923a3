// End-to-end tests of what the ZEDIRavuro service does, with real processes: runs, their output
// and input, cancels, clients apart from one another, target commands and events from scripts.
#include <gtest/gtest.h>

#include "qzcl_service_fixture.h"

using namespace qzcl_service_test;

namespace {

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

/* The debug console tells a command's end after its reply, also for a client's first command, which
 * waits for the client's set-up (its end used to be told before the interpreter existed). */
TEST_F(ScriptService, TheDebugConsoleTellsACommandsEndAfterItRan) {
    setenv(PYTHON_DEBUG_CONSOLE_ENV, "1", 1);
    start_with_brelt_target();
    unsetenv(PYTHON_DEBUG_CONSOLE_ENV);
    ASSERT_NE("", client.property("StdOutID"));
    std::vector<std::string> told;
    for (std::string line; read_line(front.out(), line);) {
        told.push_back(line.substr(line.find(": C: ") + 5));
        if (told.back() == "End ZEDIRAvuro.get_properties command") break;
    }
    const std::vector<std::string> in_order = {
        "Start ZEDIRAvuro.get_properties command", "Initialized Python part of ZEDIRavuro service",
        "Returned from Python qzcl.get_properties", "End ZEDIRAvuro.get_properties command"};
    size_t at = 0;
    for (const std::string & line : told) {
        if (at < in_order.size() && line == in_order[at]) at++;
    }
    EXPECT_EQ(in_order.size(), at) << "told out of order; expected next: "
                                   << (at < in_order.size() ? in_order[at] : "");
}

/* threading.main_thread() in a script is the thread its runs run on, as in a plain interpreter
 * (it used to be a thread that had gone, with no ident). */
TEST_P(PackageService, ThreadingsMainThreadIsTheThreadRunsRunOn) {
    start_with_brelt_target();
    std::string out = client.run_for_output(
        lines({"import threading", "main = threading.main_thread()",
               "print(main is threading.current_thread(), main.ident == threading.get_ident(), main.is_alive())"}),
        "\n");
    EXPECT_EQ("True True True\n", out);
}

} // namespace
