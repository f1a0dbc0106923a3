/* The fixture of the ZEDIRavuro service tests with real processes: a target agent (a brelt, or
 * the scripted fake target for what a brelt never sends), a front brelt that redirects every
 * client to it with the qzcl stand-in on its module path, raw TCF clients, and the measures of
 * how long the others wait and what the front holds. */
#ifndef SCRIPTING_TESTS_QZCL_SERVICE_FIXTURE_H
#define SCRIPTING_TESTS_QZCL_SERVICE_FIXTURE_H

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

namespace qzcl_service_test {

using namespace brelt_test;
using script_front::kService;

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

inline std::string in_quotes(const std::string & text) { return "\"" + text + "\""; }

/* The JSON array of script lines that a run takes. */
inline std::string lines(const std::vector<std::string> & items) {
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
inline std::string run_id_option(const std::string & run_id) { return "{\"RunID\":" + in_quotes(run_id) + "}"; }

/* The script line that creates the (empty) file at path. */
inline std::string touch(const std::string & path) { return "open('" + path + "', 'w').close()"; }

/* A script that shows it runs by creating started, then spins until it is cancelled. */
inline std::string marked_spin(const std::string & started) { return lines({touch(started), "while True:", "    pass"}); }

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
inline void PrintTo(const Package & package, std::ostream * os) { *os << package.name; }
const Package kStrict{"Strict", SCRIPTING_TEST_DIR "/strict_qzcl"};

class ScriptService : public ::testing::Test {
protected:
    void SetUp() override { prepare_front(kStandIn); }

    /* The front's environment: the package, and under ThreadSanitizer no hook of __tls_get_addr
     * (the sanitizer's own hook crashes with a SEGV inside it when a new interpreter thread first
     * reaches greenlet's thread-local storage) and greenlet's race at exit suppressed (tsan.supp). */
    static void prepare_front(const Package & package) {
        setenv("OKAP_PYTHON_PATH", package.dir, 1);
        setenv("OKAP_QZCL_STANDIN", QZCL_PACKAGE_DIR, 1);
#if defined(__SANITIZE_THREAD__)
        const char * options = getenv("TSAN_OPTIONS");
        std::string tsan = options != nullptr ? options : "";
        auto add = [&](const char * name, const std::string & value) {
            if (tsan.find(name) != std::string::npos) return;
            tsan += (tsan.empty() ? "" : ":") + std::string(name) + "=" + value;
        };
        add("intercept_tls_get_addr", "0");
        add("suppressions", SCRIPTING_TEST_DIR "/tsan.supp");
        setenv("TSAN_OPTIONS", tsan.c_str(), 1);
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
inline void expect_resident_growth_below(const okaptest::ProcessUsage & before, const okaptest::ProcessUsage & now, long limit_kb) {
    if (!kCompareResident) return;
    EXPECT_LT(now.rssKb - before.rssKb, limit_kb) << "resident kB " << before.rssKb << " -> " << now.rssKb;
}

/* Up to 2 min for the front's usage to satisfy ok: ended clients go one after the other, slowly
 * on a loaded machine. */
inline okaptest::ProcessUsage wait_usage(pid_t pid, const std::function<bool(const okaptest::ProcessUsage &)> & ok) {
    return okaptest::waitForUsage(pid, ok, 120);
}

/* How long another client's getCapabilities took, in ms; -1 when no answer came within 30 s.
 * Every client is served by the front's dispatch thread, which no client's Python may hold for
 * long: kAnsweredMs is the generous bound (typically tens of ms; a callback that spins holds
 * the dispatch thread until it is interrupted after 1 s). */
constexpr long kAnsweredMs = 3000;

inline long answer_ms(ScriptClient & c) {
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
inline long new_client_ms(ScriptClient & c, int port) {
    auto start = std::chrono::steady_clock::now();
    if (!c.open(port)) return -1;
    if (c.property("StdOutID").empty()) return -1;
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

/* What a script is told when it posts past CTCF_POSTED_MAX, and when it sends past
 * CTCF_COMMANDS_MAX. */
inline std::string posted_refusal() {
    return "CTcf: this client already has " + std::to_string(CTCF_POSTED_MAX) +
           " calls, commands and wait tokens waiting for the dispatch thread; let some run first";
}
inline std::string commands_refusal() {
    return "CTcf: this client already has " + std::to_string(CTCF_COMMANDS_MAX) +
           " commands sent and not yet answered; wait for replies first";
}

} // namespace qzcl_service_test

#endif
