/* The ZEDIRavuro service end to end with real processes (a target brelt, a front brelt -r with the
 * qzcl stand-in, raw clients on loopback), each figure beside a baseline measured in the same run:
 *   1. run latency p50/p99 of one-line scripts, beside a proxied Diagnostics echo;
 *   2. standard output throughput read through Streams, beside the proxy carrying the same bytes
 *      as echo payloads;
 *   3. a proxied echo's p50/p99 while another client's script spins, beside the same echo idle.
 * Usage: scripting_service_bench [runs] */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brelt_fixture.h"

using namespace brelt_test;
using Clock = std::chrono::steady_clock;

namespace {

struct Session {
    Client wire;
    int token = 0;

    void open(int port) {
        if (!wire.connect_tcp(port) || !wire.hello("[]") || wire.read().at(2) != "Hello") {
            fprintf(stderr, "cannot open a session\n");
            exit(1);
        }
    }

    Message call(const std::string & service, const std::string & name, std::initializer_list<std::string> args) {
        std::string t = std::to_string(++token);
        wire.command(t, service, name, args);
        return wire.read_reply(t);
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

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string property(Session & s, const std::string & name) {
    std::string props = s.call("ZEDIRavuro", "getProperties", {}).at(3);
    size_t at = props.find("\"" + name + "\":\"");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return props.substr(at, props.find('"', at) - at);
}

void run_latency(Session & s, int runs) {
    std::vector<double> run, echo;
    for (int i = 0; i < runs; i++) {
        run.push_back(s.timed("ZEDIRavuro", "run", {"[\"x = " + std::to_string(i) + "\"]", "{}"}));
        echo.push_back(s.timed("Diagnostics", "echo", {"\"x\""}));
    }
    printf("run latency over %d one-line scripts: p50 %.0f us, p99 %.0f us; proxied echo p50 %.0f us, "
           "p99 %.0f us; ratio p50 %.1f\n", runs, percentile(run, 0.5), percentile(run, 0.99), percentile(echo, 0.5),
           percentile(echo, 0.99), percentile(run, 0.5) / percentile(echo, 0.5));
}

void output_throughput(Session & s) {
    const int lines = 4096;
    const size_t line = 1024; /* 1023 characters and the newline */
    std::string out = property(s, "StdOutID");
    s.call("Streams", "connect", {"\"" + out + "\""});
    auto start = Clock::now();
    std::string t = std::to_string(++s.token);
    s.wire.command(t, "ZEDIRavuro", "run", {"[\"for i in range(" + std::to_string(lines) + "): print('x' * 1023)\"]", "{}"});
    size_t got = 0;
    bool replied = false;
    while (got < lines * line) {
        std::string rt = std::to_string(++s.token);
        s.wire.command(rt, "Streams", "read", {"\"" + out + "\"", "65536"});
        for (;;) {
            Message m = s.wire.read();
            if (!m.ok) exit(1);
            if (m.at(0) == "E") continue;
            if (m.at(1) == t) {
                replied = true;
                continue;
            }
            got += (m.at(2).size() - 2) / 4 * 3;
            break;
        }
    }
    if (!replied) s.wire.read_reply(t);
    double script_s = std::chrono::duration<double>(Clock::now() - start).count();
    std::string payload = "\"" + std::string(60000, 'x') + "\"";
    size_t carried = 0;
    start = Clock::now();
    while (carried < got) {
        s.call("Diagnostics", "echo", {payload});
        carried += payload.size() * 2;
    }
    double echo_s = std::chrono::duration<double>(Clock::now() - start).count();
    double script_mb = static_cast<double>(got) / script_s / 1e6;
    double echo_mb = static_cast<double>(carried) / echo_s / 1e6;
    printf("stdout throughput: %.1f MB/s (%zu bytes); proxied echo carries %.1f MB/s; ratio %.2f\n", script_mb, got,
           echo_mb, script_mb / echo_mb);
}

std::vector<double> echoes(Session & s, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; i++) v.push_back(s.timed("Diagnostics", "echo", {"\"x\""}));
    return v;
}

void echo_beside_spinning_script(Session & spinner, Session & other) {
    const int n = 300;
    std::vector<double> idle = echoes(other, n);
    std::string t = std::to_string(++spinner.token);
    spinner.wire.command(t, "ZEDIRavuro", "run",
                         {"[\"import time\",\"end = time.monotonic() + 30\",\"while time.monotonic() < end: pass\"]",
                          "{\"RunID\":\"spin\"}"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<double> busy = echoes(other, n);
    spinner.call("ZEDIRavuro", "cancel", {"\"spin\""});
    spinner.wire.read_reply(t);
    printf("proxied echo while another client's script spins: p50 %.0f us, p99 %.0f us; idle p50 %.0f us, "
           "p99 %.0f us; ratio p50 %.2f, p99 %.2f\n", percentile(busy, 0.5), percentile(busy, 0.99),
           percentile(idle, 0.5), percentile(idle, 0.99), percentile(busy, 0.5) / percentile(idle, 0.5),
           percentile(busy, 0.99) / percentile(idle, 0.99));
}

} // namespace

int main(int argc, char ** argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 1000;
    setenv("OKAP_PYTHON_PATH", QZCL_PACKAGE_DIR, 1);
    Process target, front;
    if (!target.start_server() ||
        !front.start_server({"-r", "TCP:127.0.0.1:" + std::to_string(target.port), "-l", "0"})) {
        fprintf(stderr, "cannot start the servers\n");
        return 1;
    }
    Session a, b;
    a.open(front.port);
    b.open(front.port);
    a.call("ZEDIRavuro", "getProperties", {}); /* the client's interpreter exists before timing */
    b.call("ZEDIRavuro", "getProperties", {});
    run_latency(a, runs);
    output_throughput(a);
    echo_beside_spinning_script(a, b);
    return 0;
}
