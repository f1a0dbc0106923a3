/* The ZEDIRavuro service end to end with real processes (a target brelt, a front brelt -r with the
 * qzcl stand-in, raw clients on loopback), each figure beside a baseline measured in the same run:
 *   1. run latency p50/p99 of one-line scripts, beside a proxied Diagnostics echo;
 *   2. standard output throughput read through Streams, beside the proxy carrying the same bytes
 *      as echo payloads (best of several rounds taken in turn);
 *   3. a proxied echo's p50/p99 while another client's script spins, beside the same echo idle.
 * Usage: scripting_service_bench [runs] */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "okaptest/temp_dir.h"
#include "okaptest/wait_for.h"
#include "script_front.h"

using script_front::kService;
using script_front::Message;
using Clock = std::chrono::steady_clock;

namespace {

struct Session : script_front::FrontClient {
    void open(int port) {
        if (!FrontClient::open(port)) {
            fprintf(stderr, "cannot open a session: %s\n", failure.c_str());
            exit(1);
        }
    }

    /* Microseconds of one call. */
    double timed(const std::string & service, const std::string & name, std::initializer_list<std::string> args) {
        auto start = Clock::now();
        Message m = call(service, name, args);
        if (!m.ok) {
            fprintf(stderr, "%s.%s failed\n", service.c_str(), name.c_str());
            exit(1);
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
};

/* Bytes of the base64 text of a read reply (quoted, or null). */
size_t decoded_size(const std::string & quoted) {
    if (quoted.size() < 2 || quoted == "null") return 0;
    size_t chars = quoted.size() - 2;
    size_t pad = 0;
    while (pad < 2 && pad < chars && quoted[quoted.size() - 2 - pad] == '=') pad++;
    return chars / 4 * 3 - pad;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void run_latency(Session & s, int runs) {
    std::vector<double> run, echo;
    for (int i = 0; i < runs; i++) {
        run.push_back(s.timed(kService, "run", {"[\"x = " + std::to_string(i) + "\"]", "{}"}));
        echo.push_back(s.timed("Diagnostics", "echo", {"\"x\""}));
    }
    printf("run latency over %d one-line scripts: p50 %.0f us, p99 %.0f us; proxied echo p50 %.0f us, "
           "p99 %.0f us; ratio p50 %.1f\n", runs, percentile(run, 0.5), percentile(run, 0.99), percentile(echo, 0.5),
           percentile(echo, 0.99), percentile(run, 0.5) / percentile(echo, 0.5));
}

/* Bytes per second of one script printing 4 MiB in lines of 1 KiB, read through Streams with
 * 64 KiB reads; *bytes gets the count read. */
double script_output_rate(Session & s, const std::string & out, size_t * bytes) {
    const int lines = 4096;
    const size_t line = 1024; /* 1023 characters and the newline */
    auto start = Clock::now();
    std::string t = s.send(kService, "run", {"[\"for i in range(" + std::to_string(lines) + "): print('x' * 1023)\"]", "{}"});
    size_t got = 0;
    bool replied = false;
    while (got < lines * line) {
        s.send("Streams", "read", {"\"" + out + "\"", "65536"});
        for (;;) {
            Message m = s.wire.read();
            if (!m.ok) exit(1);
            if (m.at(0) == "E") continue;
            if (m.at(1) == t) {
                replied = true;
                continue;
            }
            got += decoded_size(m.at(2));
            break;
        }
    }
    if (!replied) s.wire.read_reply(t);
    *bytes = got;
    return static_cast<double>(got) / std::chrono::duration<double>(Clock::now() - start).count();
}

/* Bytes per second the proxy carries as echo payloads (both ways), for about `bytes` bytes. The
 * payload is the largest string the echo takes (its buffer holds 4096 bytes); a longer one is a
 * malformed command that closes the connection. */
double echo_payload_rate(Session & s, size_t bytes) {
    std::string payload = "\"" + std::string(4000, 'x') + "\"";
    size_t carried = 0;
    auto start = Clock::now();
    while (carried < bytes) {
        if (s.call("Diagnostics", "echo", {payload}).at(2) != payload) {
            fprintf(stderr, "echo failed\n");
            exit(1);
        }
        carried += payload.size() * 2;
    }
    return static_cast<double>(carried) / std::chrono::duration<double>(Clock::now() - start).count();
}

/* Rounds of script output and echo taken in turn; the best round of each is printed, so a burst
 * of load elsewhere on the machine spoils neither figure alone. */
void output_throughput(Session & s) {
    const int rounds = 5;
    std::string out = s.property("StdOutID");
    s.call("Streams", "connect", {"\"" + out + "\""});
    double script = 0, echo = 0;
    size_t got = 0;
    for (int i = 0; i < rounds; i++) {
        script = std::max(script, script_output_rate(s, out, &got));
        echo = std::max(echo, echo_payload_rate(s, got));
    }
    printf("stdout throughput (best of %d): %.1f MB/s (%zu bytes a round); proxied echo carries %.1f MB/s; "
           "ratio %.2f\n", rounds, script / 1e6, got, echo / 1e6, script / echo);
}

std::vector<double> echoes(Session & s, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; i++) v.push_back(s.timed("Diagnostics", "echo", {"\"x\""}));
    return v;
}

void echo_beside_spinning_script(Session & spinner, Session & other) {
    const int n = 300;
    std::vector<double> idle = echoes(other, n);
    okaptest::TempDir scratch("scripting-bench");
    std::string spinning = scratch / "spinning";
    std::string t = spinner.send(kService, "run",
                                 {"[\"import time\",\"open('" + spinning + "', 'w').close()\",\"end = time.monotonic() + 30\","
                                  "\"while time.monotonic() < end: pass\"]",
                                  "{\"RunID\":\"spin\"}"});
    if (!okaptest::waitForPath(spinning, 30)) {
        fprintf(stderr, "the spinning script did not start\n");
        exit(1);
    }
    std::vector<double> busy = echoes(other, n);
    spinner.call(kService, "cancel", {"\"spin\""});
    spinner.wire.read_reply(t);
    printf("proxied echo while another client's script spins: p50 %.0f us, p99 %.0f us; idle p50 %.0f us, "
           "p99 %.0f us; ratio p50 %.2f, p99 %.2f\n", percentile(busy, 0.5), percentile(busy, 0.99),
           percentile(idle, 0.5), percentile(idle, 0.99), percentile(busy, 0.5) / percentile(idle, 0.5),
           percentile(busy, 0.99) / percentile(idle, 0.99));
}

} // namespace

int main(int argc, char ** argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 1000;
    script_front::Process target, front;
    if (!script_front::start_servers(target, front, QZCL_PACKAGE_DIR)) {
        fprintf(stderr, "cannot start the servers\n");
        return 1;
    }
    Session a, b;
    a.open(front.port);
    b.open(front.port);
    a.call(kService, "getProperties"); /* the client's interpreter exists before timing */
    b.call(kService, "getProperties");
    run_latency(a, runs);
    output_throughput(a);
    echo_beside_spinning_script(a, b);
    return 0;
}
