/* The ZEDIRavuro service end to end with real processes (a target brelt, a front brelt -r with the
 * qzcl stand-in, raw clients on loopback), each figure beside a baseline measured in the same run:
 *   1. run latency p50/p99 of one-line scripts, beside a proxied Diagnostics echo;
 *   2. standard output throughput read through Streams, beside the proxy carrying the same bytes
 *      as echo payloads (best of several rounds taken in turn);
 *   3. a proxied echo's p50/p99 while another client's script spins, beside the same echo idle;
 *   4. how long the dispatch thread keeps an idle client waiting (its getCapabilities) while 0, 1
 *      and 6 clients spin and a new client is set up meanwhile, after a script set a switch
 *      interval of 30 s, while a callback spins on the dispatch thread, and while an ended client's
 *      atexit handler sleeps; and the front's CPU time while one script sleeps;
 *   5. an idle client's Locator.sync p50/max while another client's callbacks spin 0.9 s each and
 *      post two more each, 256 callbacks sleep 0.1 s each, a callback waits for a lock its script
 *      holds, and a callback sums a long range in C.
 * Usage: scripting_service_bench [runs] */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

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

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/* The idle client's getCapabilities: milliseconds, p50 and max of n. */
void caps_waits(Session & idle, int n, double & p50, double & max) {
    std::vector<double> v;
    for (int i = 0; i < n; i++) v.push_back(idle.timed(kService, "getCapabilities", {}) / 1000);
    p50 = percentile(v, 0.5);
    max = percentile(v, 1.0);
}

/* Starts a script in s that marks its start in the file mark and then runs body; waits for the
 * mark. The run's token. */
std::string start_marked(Session & s, const std::string & mark, const std::string & body, const std::string & run_id) {
    std::string t = s.send(kService, "run", {"[\"open('" + mark + "', 'w').close()\"," + body + "]",
                                            "{\"RunID\":\"" + run_id + "\"}"});
    if (!okaptest::waitForPath(mark, 60)) {
        fprintf(stderr, "the script did not start\n");
        exit(1);
    }
    return t;
}

/* Clock ticks of CPU the process used (user and system). */
long cpu_ticks(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE * f = fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char * p = strrchr(buf, ')');
    long utime = 0, stime = 0;
    if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) return -1;
    return utime + stime;
}

void dispatch_waits(int port, pid_t front_pid) {
    okaptest::TempDir scratch("scripting-bench-dispatch");
    Session idle;
    idle.open(port);
    idle.call(kService, "getProperties");
    const std::string spin = "\"while True: pass\"";
    std::vector<Session> spinners(6);
    for (Session & s : spinners) {
        s.open(port);
        s.call(kService, "getProperties");
    }
    std::vector<std::string> tokens;
    for (int count : {0, 1, 6}) {
        while (static_cast<int>(tokens.size()) < count) {
            size_t i = tokens.size();
            tokens.push_back(start_marked(spinners[i], scratch / ("spin" + std::to_string(i)), spin, "spin"));
        }
        double p50 = 0, max = 0;
        caps_waits(idle, 50, p50, max);
        Session fresh;
        auto start = Clock::now();
        fresh.open(port);
        std::string first = fresh.send(kService, "getProperties");
        double during_p50 = 0, during_max = 0;
        caps_waits(idle, 5, during_p50, during_max);
        fresh.wire.read_reply(first, 120000);
        double setup = ms_since(start);
        printf("%d clients spinning: idle client's command p50 %.1f ms, max %.1f ms; a new client's Hello and set-up "
               "%.0f ms, the idle client meanwhile p50 %.1f ms, max %.1f ms\n",
               count, p50, max, setup, during_p50, during_max);
    }
    for (size_t i = 0; i < tokens.size(); i++) {
        spinners[i].call(kService, "cancel", {"\"spin\""});
        spinners[i].wire.read_reply(tokens[i]);
    }

    Session s;
    s.open(port);
    s.call(kService, "run", {"[\"import sys\",\"sys.setswitchinterval(30)\"]", "{}"});
    std::string t = start_marked(s, scratch / "switch", spin, "switch");
    double p50 = 0, max = 0;
    caps_waits(idle, 50, p50, max);
    s.call(kService, "cancel", {"\"switch\""});
    s.wire.read_reply(t);
    printf("after setswitchinterval(30), one client spinning: idle client's command p50 %.1f ms, max %.1f ms\n", p50, max);

    Session cb;
    cb.open(port);
    std::string mark = scratch / "callback"; /* due well after the run's reply */
    cb.call(kService, "run", {"[\"import CTcf\",\"def spin():\",\"    open('" + mark + "', 'w').close()\","
                              "\"    while True: pass\",\"CTcf.invokeLaterWithDelay(2, spin)\"]", "{}"});
    if (!okaptest::waitForPath(mark, 60)) exit(1);
    auto start = Clock::now();
    idle.call(kService, "getCapabilities");
    printf("a callback spinning on the dispatch thread: idle client's command answered after %.0f ms (budget 1000 ms)\n",
           ms_since(start));

    std::string exiting = scratch / "exiting";
    {
        Session leaving;
        leaving.open(port);
        leaving.call(kService, "run", {"[\"import atexit\",\"atexit.register(exec, \\\"open('" + exiting +
                                       "', 'w').close(); import time; time.sleep(3)\\\", {})\"]", "{}"});
    }
    if (!okaptest::waitForPath(exiting, 60)) exit(1);
    caps_waits(idle, 50, p50, max);
    printf("an ended client's atexit handler sleeping 3 s: idle client's command p50 %.1f ms, max %.1f ms\n", p50, max);

    auto cpu_ms_per_s = [&] {
        long before = cpu_ticks(front_pid);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        long after = cpu_ticks(front_pid);
        return static_cast<double>(after - before) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / 2;
    };
    double idle_cpu = cpu_ms_per_s();
    std::string sleeping = scratch / "sleeping";
    std::string zt = start_marked(s, sleeping, "\"import time\",\"time.sleep(3)\"", "sleep");
    double sleeping_cpu = cpu_ms_per_s();
    s.wire.read_reply(zt, 30000);
    printf("front CPU while one script sleeps: %.0f ms per second; with no script running: %.0f ms per second\n",
           sleeping_cpu, idle_cpu);
}

/* Another client's callbacks, started by a callback once its run answered: how long the idle
 * client's Locator.sync (no Python) waits meanwhile, over seconds seconds. */
void callback_scripts(int port) {
    okaptest::TempDir scratch("scripting-bench-callbacks");
    Session idle;
    idle.open(port);
    const std::string release = scratch / "release";
    const struct {
        const char* what;
        const char* go; /* defines go(), which posts the callbacks */
    } cases[] = {
        {"callbacks spinning 0.9 s, each posting two more",
         "\"def spin():\",\"    end = time.monotonic() + 0.9\",\"    while time.monotonic() < end: pass\","
         "\"    CTcf.invokeLaterWithDelay(0, spin)\",\"    CTcf.invokeLaterWithDelay(0, spin)\","
         "\"def go(): CTcf.invokeLaterWithDelay(0, spin)\""},
        {"256 callbacks sleeping 0.1 s",
         "\"def go():\",\"    for i in range(256): CTcf.invokeLaterWithDelay(0, time.sleep, 0.1)\""},
        {"a callback waiting for a lock its script holds",
         "\"lock = threading.Lock()\",\"lock.acquire()\","
         "\"def release(lock=lock, exists=os.path.exists, sleep=time.sleep):\","
         "\"    while not exists('RELEASE'): sleep(0.05)\",\"    lock.release()\","
         "\"threading.Thread(target=release).start()\",\"def go(): CTcf.invokeLaterWithDelay(0, "
         "lock.acquire)\""},
        {"a callback summing range(2 * 10 ** 8) in C",
         "\"def go(): CTcf.invokeLaterWithDelay(0, sum, range(2 * 10 ** 8))\""},
    };
    for (const auto& c : cases) {
        std::string go = c.go;
        size_t at = go.find("RELEASE");
        if (at != std::string::npos) go.replace(at, 7, release);
        std::string started = scratch / "started";
        {
            Session owner;
            owner.open(port);
            owner.call(
                kService, "run",
                {"[\"import CTcf, os, threading, time\"," + go + ",\"def start():\",\"    open('" + started +
                     "', 'w').close()\",\"    go()\","
                     "\"CTcf.invokeLaterWithDelay(200, start)\"]",
                 "{}"});
            if (!okaptest::waitForPath(started, 60)) {
                fprintf(stderr, "the callbacks did not start\n");
                exit(1);
            }
            std::vector<double> waits;
            auto end = Clock::now() + std::chrono::seconds(5);
            while (Clock::now() < end) waits.push_back(idle.timed("Locator", "sync", {}) / 1000);
            printf("%s: idle client's Locator.sync p50 %.1f ms, max %.0f ms (%zu asked)\n", c.what,
                   percentile(waits, 0.5), percentile(waits, 1.0), waits.size());
            scratch.write("release", "");
        }
        unlink(started.c_str());
        unlink(release.c_str());
    }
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
    dispatch_waits(front.port, front.pid());
    callback_scripts(front.port);
    return 0;
}
