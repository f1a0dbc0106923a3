// End-to-end tests of the ZEDIRavuro service's bounds, with real processes: what a client may have
// waiting, what a flooding or spinning script holds, what clients that come and go leave behind,
// and how long the other clients wait meanwhile.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/syscall.h>
#include <unistd.h>

#include "qzcl_service_fixture.h"

using namespace qzcl_service_test;

namespace {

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
            if (m.at(0) == "E") continue; // the Locator's peer events come when they come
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

/* A callback on the dispatch thread that does not return is interrupted after its budget: one that
 * lets the TimeoutError end it leaves its client working; one that catches it and goes on is cut
 * off and its client closed, also when the script's audit hook refuses every trace (the cut-off
 * is one). Meanwhile the others wait at most about the budget. */
TEST_F(ScriptService, ACallbackThatHoldsTheDispatchThreadIsInterrupted) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    const std::vector<std::string> catches_and_spins_on = {
        "    while True:",
        "        try:",
        "            while True:",
        "                pass",
        "        except BaseException:",
        "            pass",
    };
    const std::vector<std::string> refuses_traces = {
        "import sys",
        "def refuse(event, args):",
        "    if event == 'sys.settrace':",
        "        raise RuntimeError('no traces here')",
        "sys.addaudithook(refuse)",
    };
    const struct {
        const char * what;
        std::vector<std::string> prelude;
        std::vector<std::string> body; /* of spin(), after it marked its start */
        bool closed;
    } cases[] = {
        {"spins", {}, {"    while True:", "        pass"}, false},
        {"catches and spins on", {}, catches_and_spins_on, true},
        {"catches and spins on, refusing traces", refuses_traces, catches_and_spins_on, true},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto & c = cases[i];
        SCOPED_TRACE(c.what);
        ScriptClient owner;
        ASSERT_TRUE(owner.open(front.port)) << owner.failure;
        std::string started = scratch / ("callback" + std::to_string(i));
        std::vector<std::string> script = c.prelude;
        script.insert(script.end(), {"import CTcf", "def spin():", "    " + touch(started)});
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

/* A callback interrupted past its budget leaves nothing of the interruption behind: afterwards a
 * script of its client that traces its calls (sys.settrace, as a debugger or coverage does) runs
 * as before. The interpreter's request to look for the interruption used to stay up, and a traced
 * call then never got past its start. */
TEST_F(ScriptService, AnInterruptedCallbackLeavesTracedCallsWorking) {
    start_with_brelt_target();
    const std::vector<std::string> script = {
        "import CTcf, sys, time",
        "ended = []",
        "def spin():",
        "    try:",
        "        while True:",
        "            pass",
        "    except TimeoutError:",
        /* Runs once spin's budget has ended. */
        "        CTcf.invokeLaterWithDelay(0, ended.append, 1)",
        "CTcf.invokeLaterWithDelay(0, spin)",
        "while not ended:",
        "    time.sleep(0.01)",
        "events = []",
        "def traced():",
        "    return 1",
        "sys.settrace(lambda frame, event, arg: events.append(event))",
        "traced()",
        "sys.settrace(None)",
        "if 'call' not in events:",
        "    raise RuntimeError('traced: %r' % events)",
    };
    Message traced = client.run(lines(script));
    EXPECT_TRUE(traced.ok) << "the traced script did not answer";
    EXPECT_EQ("", traced.at(2));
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

/* A script that returns once a callback of its client ran: the client's callback thread, and
 * the watch of the callbacks' budget, are there from then on. */
const std::vector<std::string> kOneCallbackRuns = {
    "import CTcf, time", "ran = []", "CTcf.invokeLaterWithDelay(0, ran.append, 1)", "while not ran: time.sleep(0.01)"};

/* How long another client's Locator.sync took, in ms; -1 when no answer came within 30 s. The
 * dispatch thread answers it without Python, so a callback that holds the interpreter lock in C
 * does not delay it. */
long sync_ms(ScriptClient & c) {
    auto start = std::chrono::steady_clock::now();
    Message sync = c.FrontClient::call("Locator", "sync", {}, 30000);
    if (!sync.ok) return -1;
    EXPECT_EQ("", sync.at(2));
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

/* Whatever a script posts to run as its callbacks, another client is answered within the bound
 * (1.5 s is the goal; kAnsweredMs leaves room for a loaded machine) for as long as they go on:
 * callbacks that spin 0.9 s each, inside the budget, and post two more each; 256 callbacks that
 * sleep 0.1 s each (25.6 s back to back); a callback that waits for a lock the script holds; one
 * that sums a long range in C, holding the interpreter lock (Locator.sync needs no Python). Each
 * marks its start with a callback of its own first. Once the client of the callbacks has gone (a
 * lock released by the script's own thread, a sum ended), the front is back to its threads. */
TEST_F(ScriptService, CallbacksThatSpinSleepOrBlockInCHoldOnlyTheirOwnClient) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    /* The threads the front keeps once any callback ran (the budget's watch, the other client's
     * callback thread) are there before the first count. */
    ASSERT_EQ("", other.run(lines(kOneCallbackRuns)).at(2));
    const std::string release = scratch / "release";
    const struct {
        const char * what;
        std::vector<std::string> script; /* defines go(), which posts the callbacks */
        std::chrono::seconds watched;    /* how long the others are asked meanwhile */
    } cases[] = {
        {"re-posting 0.9 s spinners",
         {"def spin():", "    end = time.monotonic() + 0.9", "    while time.monotonic() < end:", "        pass",
          "    CTcf.invokeLaterWithDelay(0, spin)", "    CTcf.invokeLaterWithDelay(0, spin)",
          "def go():", "    CTcf.invokeLaterWithDelay(0, spin)"},
         std::chrono::seconds(8)},
        {"256 posts sleeping 0.1 s",
         {"def go():", "    for i in range(256):", "        CTcf.invokeLaterWithDelay(0, time.sleep, 0.1)"},
         std::chrono::seconds(8)},
        {"a lock acquired in the callback",
         {"lock = threading.Lock()", "lock.acquire()",
          /* Its names are its own: the client's end clears the script's. */
          "def release(lock=lock, exists=os.path.exists, sleep=time.sleep):",
          "    while not exists('" + release + "'):", "        sleep(0.05)", "    lock.release()",
          "threading.Thread(target=release).start()", "def go():", "    CTcf.invokeLaterWithDelay(0, lock.acquire)"},
         std::chrono::seconds(4)},
        {"a long sum in C",
         {"def go():", "    CTcf.invokeLaterWithDelay(0, sum, range(6 * 10 ** 8))"},
         std::chrono::seconds(4)},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto & c = cases[i];
        SCOPED_TRACE(c.what);
        const okaptest::ProcessUsage base = okaptest::settledUsage(front.pid());
        const std::string started = scratch / ("started" + std::to_string(i));
        {
            ScriptClient owner;
            ASSERT_NO_FATAL_FAILURE(open_served(owner));
            std::vector<std::string> script = {"import CTcf, os, threading, time"};
            script.insert(script.end(), c.script.begin(), c.script.end());
            /* A callback starts them once the run has answered (from the dispatch thread too). */
            script.insert(script.end(), {"def start():", "    " + touch(started), "    go()",
                                         "CTcf.invokeLaterWithDelay(200, start)"});
            ASSERT_EQ("", owner.run(lines(script)).at(2));
            ASSERT_TRUE(appears(started)) << "the callbacks did not start";
            auto end = std::chrono::steady_clock::now() + c.watched;
            int asked = 0;
            while (std::chrono::steady_clock::now() < end || asked < 3) {
                long waited = sync_ms(other);
                EXPECT_GE(waited, 0) << "the other client was not answered";
                EXPECT_LT(waited, kAnsweredMs);
                asked++;
                if (waited < 0 || waited >= kAnsweredMs) break;
            }
            scratch.write("release", "");
        }
        okaptest::ProcessUsage after =
            wait_usage(front.pid(), [&](const okaptest::ProcessUsage & u) { return u.threads <= base.threads; });
        EXPECT_EQ(base.threads, after.threads) << "the leaving client's threads stay";
        unlink(release.c_str());
    }
    EXPECT_EQ("", other.run(lines({"pass"})).at(2));
}

/* A callback that holds the interpreter lock in C for seconds (a long sum) is not interrupted, and
 * the dispatch thread stops waiting for it after 1.1 s: its client's next callback then waits for
 * that share of the dispatch thread only (about twice 1.1 s), not for twice the whole sum (14 s
 * after a 7 s sum before). The run ticks while it can: the longest gap between two ticks is the
 * sum, the tick after it its end. */
TEST_F(ScriptService, ACallbackHeldInCCostsItsClientOnlyTheWaitOfTheDispatchThread) {
    start_with_brelt_target();
    const std::vector<std::string> script = {
        "import CTcf, time",
        "marks = {}",
        "def after():",
        "    marks['after'] = time.monotonic()",
        "CTcf.invokeLaterWithDelay(0, sum, range(4 * 10 ** 8))",
        "CTcf.invokeLaterWithDelay(0, after)",
        "ticks = [time.monotonic()]",
        "while 'after' not in marks:",
        "    time.sleep(0.005)",
        "    ticks.append(time.monotonic())",
        "held, returned = max((b - a, b) for a, b in zip(ticks, ticks[1:]))",
        "waited = marks['after'] - returned",
        "if held < 2.5:",
        "    raise RuntimeError('the sum took %.2f s, too short to tell' % held)",
        "if waited > held:",
        "    raise RuntimeError('the next callback waited %.2f s after a sum of %.2f s' % (waited, held))",
    };
    EXPECT_EQ("", client.run(lines(script), "{}", nullptr, 60000).at(2));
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
    /* While the dispatch thread waits for the callback nothing it posts runs: the posting bound
     * stops it at once. Should it outlast that wait (a heavily loaded machine), the dispatch thread
     * sends meanwhile, and one of the bounds stops it later (the replies wait behind it). */
    ASSERT_EQ("", flooder.run(lines({"CTcf.invokeLaterWithDelay(0, burst)"})).at(2));
    ASSERT_TRUE(appears(refusal + "_burst")) << "the callback was not refused";
    {
        std::ifstream in(refusal + "_burst");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t space = text.find(' ');
        long sent = strtol(text.c_str(), nullptr, 10);
        std::string error = space != std::string::npos ? text.substr(space + 1) : "";
        EXPECT_TRUE(sent >= CTCF_POSTED_MAX && sent <= CTCF_COMMANDS_MAX) << text;
        EXPECT_TRUE(error == "RuntimeError('" + posted_refusal() + "')" ||
                    error == "RuntimeError('" + commands_refusal() + "')")
            << text;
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
    /* Its Channel object gets the target's events on its callback thread, there from its first
     * callback on. */
    ASSERT_EQ("", other.run(lines({"import CTcf", "channel = CTcf.Channel()"})).at(2));
    ASSERT_EQ("", other.run(lines(kOneCallbackRuns)).at(2));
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

/* ---- what ended clients leave -------------------------------------------------------------- */

/* The refusal a new scripting client gets while PYTHON_KEPT_MAX interpreters of ended clients are
 * kept. */
std::string kept_refusal() {
    return "Python scripting refused: " + std::to_string(PYTHON_KEPT_MAX) +
           " interpreters of ended clients are kept, their scripts still running in calls that cannot be interrupted";
}

/* Ends run a few at a time (4): a client that comes and goes faster than they run may leave that
 * many more before the refusals start. */
constexpr int kKeptSlack = 4;

/* A client that comes, runs a script leaving a thread blocked in a call that cannot be interrupted
 * (open() of a FIFO nobody writes), and goes, again and again: the interpreters kept for such
 * threads are bounded, past the bound a new scripting client gets a clear error while a client
 * already served is answered as before, and once the threads' calls return the threads are
 * stopped, the interpreters end and new clients are served again. Every other client leaves a
 * callback blocked the same way instead, which holds its interpreter, its callback thread and its
 * interpreter thread: it counts toward the same bound. (Each cycle used to keep two threads and
 * about 3.2 MB for as long as its thread lasted, without bound.) */
TEST_F(ScriptService, InterpretersKeptForThreadsOfEndedClientsAreBounded) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    ASSERT_EQ("", other.run(lines({"pass"})).at(2));
    for (int i = 0; i < 3; i++) {
        ScriptClient warm;
        ASSERT_NO_FATAL_FAILURE(open_served(warm));
        ASSERT_EQ("", warm.run(lines({"pass"})).at(2));
    }
    /* The watch of the callbacks' time is started by the first callback and stays. */
    ASSERT_EQ("", other.run(lines(kOneCallbackRuns)).at(2));
    const okaptest::ProcessUsage before = okaptest::settledUsage(front.pid());
    const std::string fifo = scratch / "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string leave_thread =
        lines({"import threading", "threading.Thread(target=open, args=('" + fifo + "',), daemon=True).start()"});
    /* The client leaves once its callback is blocked (below). */
    const std::string leave_callback = lines({"import CTcf", "CTcf.invokeLaterWithDelay(0, open, '" + fifo + "')"});
    constexpr int kCycles = 200;
    int kept = 0, kept_callbacks = 0;
    auto blocked_in_open = [&] { return okaptest::threadsInSyscall(front.pid(), {SYS_open, SYS_openat}); };
    for (int i = 0; i < kCycles; i++) {
        const bool callback = i % 2 == 1;
        ScriptClient c;
        ASSERT_TRUE(c.open(front.port)) << c.failure;
        Message reply = c.run(callback ? leave_callback : leave_thread, "{}", nullptr, 60000);
        if (reply.at(2).empty()) {
            kept++;
            kept_callbacks += callback ? 1 : 0;
            /* Left only once blocked: a callback still queued goes with its client, and Python
             * that has not reached the call yet is stopped by the end. */
            EXPECT_TRUE(okaptest::waitFor([&] { return blocked_in_open() == kept; }, 30)) << blocked_in_open();
        } else {
            EXPECT_NE(std::string::npos, reply.at(2).find(kept_refusal())) << reply.at(2);
            EXPECT_EQ(0u, reply.at(2).find("{\"Code\":4,")) << reply.at(2); /* 0x20004 on the wire */
        }
        if (i % 25 == 0) {
            long waited = answer_ms(other);
            EXPECT_GE(waited, 0) << "the other client was not answered";
            EXPECT_LT(waited, kAnsweredMs);
        }
        if (HasFatalFailure()) return;
    }
    EXPECT_GE(kept, PYTHON_KEPT_MAX);
    EXPECT_LE(kept, PYTHON_KEPT_MAX + kKeptSlack);
    /* Half of them were callbacks: uncounted, the threads' alone would have reached the bound. */
    EXPECT_LE(kept - kept_callbacks, PYTHON_KEPT_MAX / 2 + kKeptSlack);
    /* Each kept interpreter holds its script's thread (or its callback thread and interpreter
     * thread) and the thread of its end. */
    okaptest::ProcessUsage during = okaptest::processUsage(front.pid());
    EXPECT_LE(during.threads, before.threads + 2 * kept + kept_callbacks + 2);
    expect_resident_growth_below(before, during, (PYTHON_KEPT_MAX + kKeptSlack) * 5 * 1024);
    EXPECT_EQ("", other.run(lines({"print('still served')"})).at(2));
    /* Once a writer opens the FIFO the threads' open() returns and they are stopped. */
    okaptest::ProcessUsage after = okaptest::waitForUsage(
        front.pid(),
        [&](const okaptest::ProcessUsage & u) {
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
            return u.threads <= before.threads;
        },
        120);
    EXPECT_EQ(before.threads, after.threads);
    ScriptClient fresh;
    ASSERT_TRUE(fresh.open(front.port)) << fresh.failure;
    EXPECT_EQ("", fresh.run(lines({"pass"})).at(2)) << "new clients are served again";
}

/* What still runs of an ended client's Python is stopped by the front itself, whatever the
 * package's clean-up does: a run that catches the package's cancel and spins in code the package
 * cannot reach (compiled by the script itself), a thread of its script spinning the same way, an
 * atexit handler and a clean-up the script put in place that spin. Several clients leave each;
 * their interpreters end (the front is back to its threads), and meanwhile another client is
 * answered and a new client is set up. (They used to spin on for good: eight such runs kept the
 * front at 94% of a processor, and a new client's set-up took 7.7 s.) */
TEST_F(ScriptService, PythonStillRunningWhenItsClientEndsIsStopped) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    const okaptest::ProcessUsage before = okaptest::settledUsage(front.pid());
    const std::string spin =
        "spin = compile('while True:\\n    try:\\n        while True: pass\\n"
        "    except BaseException:\\n        pass\\n', 'spin', 'exec')";
    const struct {
        const char * what;
        std::vector<std::string> script; /* after spin is compiled; the run leaves once the mark exists */
        bool run_spins;
    } cases[] = {
        {"a run", {"exec(spin)"}, true},
        {"a thread of the script", {"import threading", "threading.Thread(target=exec, args=(spin,)).start()"}, false},
        {"an atexit handler", {"import atexit", "atexit.register(exec, spin)"}, false},
        {"the package's clean-up", {"import qzcl", "qzcl.cleanup = lambda spin=spin: exec(spin)"}, false},
    };
    constexpr int kClientsPerCase = 4;
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        for (int k = 0; k < kClientsPerCase; k++) {
            const std::string mark = scratch / ("mark" + std::to_string(i) + "_" + std::to_string(k));
            std::vector<std::string> script = {spin};
            if (cases[i].run_spins) script.push_back(touch(mark));
            script.insert(script.end(), cases[i].script.begin(), cases[i].script.end());
            ScriptClient leaving;
            ASSERT_NO_FATAL_FAILURE(open_served(leaving));
            if (cases[i].run_spins) {
                leaving.start_run(lines(script));
                ASSERT_TRUE(appears(mark)) << "the script did not start";
            } else {
                ASSERT_EQ("", leaving.run(lines(script)).at(2));
            }
        }
        long waited = answer_ms(other);
        EXPECT_GE(waited, 0) << "the other client was not answered";
        EXPECT_LT(waited, kAnsweredMs);
        ScriptClient fresh;
        EXPECT_GE(new_client_ms(fresh, front.port), 0) << "a new client was not served: " << fresh.failure;
    }
    okaptest::ProcessUsage after =
        wait_usage(front.pid(), [&](const okaptest::ProcessUsage & u) { return u.threads <= before.threads; });
    EXPECT_EQ(before.threads, after.threads) << "what the ended clients left still runs";
    EXPECT_EQ("", other.run(lines({"pass"})).at(2));
}

/* A burst of new clients runs only a few set-ups at once, and clients that close while theirs
 * waits or runs cost nothing once they are gone: their connections and the set-ups that had not
 * started go at once, at most the few running finish their step, and none of the commands they
 * sent runs. The package's import waits here until the test lets it go. (Every client used to get
 * a set-up thread of its own at once, kept until its set-up had run: 400 clients closing during
 * their set-up left 408 threads and 412 descriptors with no connection open.) */
/* Threads of the front other than its pool of workers, which keeps idle ones for later I/O (the
 * connects of a burst of clients leave some). */
int threads_but_workers(pid_t pid) {
    int n = 0;
    for (const auto & task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name != "Async Worker" ? 1 : 0;
    }
    return n;
}

TEST_F(ScriptService, ClientsClosingDuringTheirSetUpCostNothingOnceGone) {
    const std::string release = scratch / "release";
    const std::string entered = scratch / "entered";
    const std::string package = scratch / "held";
    ASSERT_EQ(0, mkdir(entered.c_str(), 0700));
    ASSERT_EQ(0, mkdir(package.c_str(), 0700));
    ASSERT_EQ(0, mkdir((package + "/qzcl").c_str(), 0700));
    const std::string standin = std::string(QZCL_PACKAGE_DIR) + "/qzcl";
    const std::vector<std::string> held = {
        "import os, tempfile, time",
        "os.close(tempfile.mkstemp(dir='" + entered + "')[0])",
        "while not os.path.exists('" + release + "'):",
        "    time.sleep(0.01)",
        "__path__.insert(0, '" + standin + "')",
        "exec(compile(open('" + standin + "/__init__.py').read(), '" + standin + "/__init__.py', 'exec'))",
    };
    std::string text;
    for (const std::string & line : held) text += line + "\n";
    scratch.write("held/qzcl/__init__.py", text);
    setenv("OKAP_PYTHON_PATH", package.c_str(), 1);
    start_with_brelt_target();
    const okaptest::ProcessUsage before = okaptest::processUsage(front.pid());
    const int threads_before = threads_but_workers(front.pid());
    /* The runtime's own threads (the lock's hand-over, the ends' watch) and the set-ups that run at
     * once. */
    constexpr int kRuntimeThreads = 2, kSetUpsAtOnce = 4, kClients = 40;
    auto entries = [&] {
        int n = 0;
        for (const auto & e : std::filesystem::directory_iterator(entered)) n += e.is_regular_file() ? 1 : 0;
        return n;
    };
    {
        std::vector<ScriptClient> closing(kClients);
        for (int i = 0; i < kClients; i++) {
            ASSERT_TRUE(closing[i].open(front.port)) << closing[i].failure;
            closing[i].start_run(lines({touch(scratch / ("ran" + std::to_string(i)))}));
        }
        ASSERT_TRUE(okaptest::waitFor([&] { return entries() >= kSetUpsAtOnce; }, 60)) << "no set-up waits";
        EXPECT_LE(threads_but_workers(front.pid()), threads_before + kRuntimeThreads + kSetUpsAtOnce)
            << "a set-up thread per client";
    }
    const int most_threads = threads_before + kRuntimeThreads + kSetUpsAtOnce;
    okaptest::ProcessUsage gone = okaptest::waitForUsage(
        front.pid(),
        [&](const okaptest::ProcessUsage & u) {
            return u.fds <= before.fds && threads_but_workers(front.pid()) <= most_threads;
        },
        30);
    EXPECT_LE(gone.fds, before.fds) << "connections of clients that are gone are kept";
    EXPECT_LE(threads_but_workers(front.pid()), most_threads) << "set-ups of clients that are gone are kept";
    EXPECT_LE(entries(), kSetUpsAtOnce) << "set-ups of clients that were gone ran";
    scratch.write("release", "");
    ScriptClient fresh;
    ASSERT_NO_FATAL_FAILURE(open_served(fresh));
    EXPECT_EQ("", fresh.run(lines({"pass"})).at(2));
    /* What stays: the runtime's threads and fresh's interpreter thread. */
    EXPECT_TRUE(okaptest::waitFor(
        [&] { return threads_but_workers(front.pid()) <= threads_before + kRuntimeThreads + 1; }, 120))
        << threads_but_workers(front.pid()) << " threads, " << threads_before << " before";
    for (int i = 0; i < kClients; i++)
        EXPECT_FALSE(std::ifstream(scratch / ("ran" + std::to_string(i))).good()) << "a command of a gone client ran";
}

/* A client whose runs are blocked in a call that cannot be interrupted (open() of a FIFO nobody
 * writes) lets its connection go as soon as it ends; only the interpreters stay until the calls
 * return. (The runs' requests used to hold each connection until the run ended.) */
TEST_F(ScriptService, AClientsConnectionGoesWithItWhileItsRunIsBlocked) {
    start_with_brelt_target();
    ASSERT_EQ("", client.run(lines({"pass"})).at(2));
    const okaptest::ProcessUsage before = okaptest::settledUsage(front.pid());
    const std::string fifo = scratch / "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    constexpr int kClients = 8;
    for (int i = 0; i < kClients; i++) {
        ScriptClient blocked;
        ASSERT_NO_FATAL_FAILURE(open_served(blocked));
        const std::string started = scratch / ("started" + std::to_string(i));
        blocked.start_run(lines({touch(started), "open('" + fifo + "')"}));
        ASSERT_TRUE(appears(started)) << "the run did not start";
    }
    okaptest::ProcessUsage gone = okaptest::waitForUsage(
        front.pid(), [&](const okaptest::ProcessUsage & u) { return u.fds <= before.fds; }, 30);
    EXPECT_EQ(before.fds, gone.fds) << "connections of clients that are gone are kept";
    okaptest::ProcessUsage after = okaptest::waitForUsage(
        front.pid(),
        [&](const okaptest::ProcessUsage & u) {
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
            return u.threads <= before.threads;
        },
        120);
    EXPECT_EQ(before.threads, after.threads);
    EXPECT_EQ("", client.run(lines({"pass"})).at(2));
}

/* The runtime cannot end an interpreter that still has a thread: it aborts the process. An ended
 * client's atexit handler, or a finaliser run as its interpreter ends, that starts a thread used to
 * end the front that way; threads can no longer start in an interpreter being ended (the handler
 * fails with RuntimeError) and the front serves on. */
TEST_F(ScriptService, ThreadsStartedAsAnEndedClientsInterpreterEndsDoNotEndTheFront) {
    start_with_brelt_target();
    ASSERT_EQ("", client.run(lines({"pass"})).at(2));
    const okaptest::ProcessUsage before = okaptest::settledUsage(front.pid());
    const std::string starter =
        "start = lambda T=threading.Thread, s=time.sleep: T(target=s, args=(5,), daemon=True).start()";
    const struct {
        const char * what;
        std::string line;
    } cases[] = {
        {"an atexit handler", "atexit.register(start)"},
        {"a finaliser",
         "sys.modules['_leaving'] = type('Leaving', (), {'__del__': lambda self, start=start: start()})()"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        {
            ScriptClient leaving;
            ASSERT_NO_FATAL_FAILURE(open_served(leaving));
            ASSERT_EQ("", leaving.run(lines({"import atexit, sys, threading, time", starter, c.line})).at(2));
        }
        okaptest::ProcessUsage after =
            wait_usage(front.pid(), [&](const okaptest::ProcessUsage & u) { return u.threads <= before.threads; });
        EXPECT_EQ(before.threads, after.threads);
        EXPECT_EQ("", client.run(lines({"pass"})).at(2)) << "the front goes on serving";
    }
}

/* Many clients closing at once do not hold the others: their interpreters end a few at a time off
 * the dispatch thread (the front does not start an end for each at once), and another client is
 * answered within the bound meanwhile; afterwards the front is back to its threads. (300 to 500
 * clients closing at once used to stall the dispatch thread 2.3 s, and getCapabilities took 4.9 s
 * once.) */
TEST_F(ScriptService, ManyClientsClosingAtOnceDoNotHoldTheOthers) {
    start_with_brelt_target();
    ScriptClient other;
    ASSERT_NO_FATAL_FAILURE(open_served(other));
    const okaptest::ProcessUsage before = okaptest::settledUsage(front.pid());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kClients = 40; /* each one's set-up and run are several times slower there */
#else
    constexpr int kClients = 300;
#endif
    std::vector<ScriptClient> closing(kClients);
    for (ScriptClient & c : closing) {
        ASSERT_TRUE(c.open(front.port)) << c.failure;
        ASSERT_EQ("", c.run(lines({"x = 1"}), "{}", nullptr, 60000).at(2));
    }
    const okaptest::ProcessUsage open_clients = okaptest::processUsage(front.pid());
    for (ScriptClient & c : closing) c.wire.close_socket();
    int peak = 0;
    long worst = 0;
    okaptest::waitFor(
        [&] {
            long waited = answer_ms(other);
            worst = waited < 0 ? kAnsweredMs : std::max(worst, waited);
            okaptest::ProcessUsage u = okaptest::processUsage(front.pid());
            peak = std::max(peak, u.threads);
            return u.threads <= before.threads;
        },
        120);
    EXPECT_LT(worst, kAnsweredMs) << "another client waited";
    /* Each open client has its interpreter thread; the ends add a few threads, not one each. */
    EXPECT_LE(peak, open_clients.threads + 8);
    okaptest::ProcessUsage after = okaptest::processUsage(front.pid());
    EXPECT_EQ(before.threads, after.threads);
    EXPECT_EQ("", other.run(lines({"pass"})).at(2));
}

} // namespace
