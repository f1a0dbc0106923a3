/* Scripting services, each figure beside its baseline with the ratio:
 *  - first command of a new client (interpreter, CTcf module, first import) against a call on a
 *    client that exists;
 *  - asynchronous call round trip (interpreter thread and back to the dispatch thread) against
 *    the same call made synchronously on the dispatch thread;
 *  - the dispatch thread's wait for the interpreter lock while another client's script runs a
 *    CPU loop, waiting through the running interpreter against waiting through its own; the
 *    idle lock is the baseline of both. */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "channel_mem.h"
#include "client_info.h"
#include "ctcf_module.h"
#include "events.h"
#include "python_interp.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

PythonInterp * new_client_interp() {
    MemChannel * host = mem_channel_new(1);
    MemChannel * target = mem_channel_new(0);
    ClientInfo * client = client_info_new(mem_channel_of(host), mem_channel_of(target));
    PythonInterp * interp = interp_create();
    if (interp == nullptr) return nullptr;
    client_info_set_interp(client, interp);
    if (init_ctcf_module(client) != 0) return nullptr;
    return interp;
}

const char kSetup[] = "import json\ndef work(n):\n    return n + 1\n";

void first_command_cost() {
    PythonInterp * warm = new_client_interp(); /* the runtime itself starts once per process */
    python_exec(warm, kSetup);
    std::vector<double> create, call;
    for (int i = 0; i < 10; i++) {
        Clock::time_point t = Clock::now();
        PythonInterp * interp = new_client_interp();
        python_exec(interp, kSetup);
        create.push_back(ms_since(t));
        t = Clock::now();
        PyObject * r = nullptr;
        python_call(&r, warm, "work", "(i)", i);
        call.push_back(ms_since(t));
        python_lock(warm);
        Py_XDECREF(r);
        python_unlock(warm);
    }
    double c = median(create), b = median(call);
    printf("first command of a new client: %.3f ms; call on an existing client: %.4f ms; ratio %.0f\n", c, b, c / b);
}

struct RoundTrip {
    int left;
    Clock::time_point start;
    PythonInterp * interp;
};

void round_trip_done(void * arg, PythonInterp *, PyObject *, int) {
    auto * rt = static_cast<RoundTrip *>(arg);
    if (--rt->left == 0) {
        stop_event_loop();
        return;
    }
    python_call_async(round_trip_done, rt, rt->interp, "work", "(i)", rt->left);
}

void async_round_trip() {
    PythonInterp * interp = new_client_interp();
    python_exec(interp, kSetup);
    constexpr int kCalls = 2000;
    RoundTrip rt{1, Clock::now(), interp};
    python_call_async(round_trip_done, &rt, interp, "work", "(i)", 0); /* starts the thread */
    run_event_loop();
    rt = RoundTrip{kCalls, Clock::now(), interp};
    python_call_async(round_trip_done, &rt, interp, "work", "(i)", 0);
    run_event_loop();
    double async_us = ms_since(rt.start) * 1000 / kCalls;
    Clock::time_point t = Clock::now();
    for (int i = 0; i < kCalls; i++) {
        PyObject * r = nullptr;
        python_call(&r, interp, "work", "(i)", i);
        python_lock(interp);
        Py_XDECREF(r);
        python_unlock(interp);
    }
    double sync_us = ms_since(t) * 1000 / kCalls;
    printf("async call round trip: %.1f us; synchronous call: %.1f us; ratio %.1f\n", async_us, sync_us,
           async_us / sync_us);
}

void spin_done(void * arg, PythonInterp *, PyObject *, int) {
    *static_cast<bool *>(arg) = true;
}

void run_until(const bool & flag) {
    while (!flag) {
        /* A timer, so completions posted by other threads get their turn first. */
        post_event_delayed([](void *) { stop_event_loop(); }, nullptr, 1000);
        run_event_loop();
    }
}

/* One python_lock wait of the dispatch thread in interp per round, taken while busy's
 * interpreter thread is inside a 0.5 s CPU loop. */
void lock_waits(PythonInterp * busy, PythonInterp * interp, std::vector<double> & waits) {
    for (int round = 0; round < 7; round++) {
        bool spun = false;
        python_call_async(spin_done, &spun, busy, "spin", "(d)", 0.5);
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        Clock::time_point t = Clock::now();
        python_lock(interp);
        waits.push_back(ms_since(t));
        python_unlock(interp);
        run_until(spun);
    }
}

void gil_wait_while_spinning() {
    PythonInterp * busy = new_client_interp();
    PythonInterp * interp = new_client_interp();
    python_exec(busy, "import time\ndef spin(seconds):\n    end = time.monotonic() + seconds\n"
                      "    while time.monotonic() < end:\n        pass\n");
    std::vector<double> idle;
    for (int i = 0; i < 30; i++) {
        Clock::time_point t = Clock::now();
        python_lock(interp);
        idle.push_back(ms_since(t));
        python_unlock(interp);
    }
    std::vector<double> handover, own;
    python_set_lock_handover(1);
    lock_waits(busy, interp, handover);
    python_set_lock_handover(0);
    lock_waits(busy, interp, own);
    python_set_lock_handover(1);
    double i = median(idle);
    printf("dispatch lock wait while another client spins: through the running interpreter median %.3f ms "
           "(worst %.1f ms); through its own median %.1f ms (worst %.1f ms); idle %.4f ms; "
           "ratio own/running %.0f\n",
           median(handover), *std::max_element(handover.begin(), handover.end()), median(own),
           *std::max_element(own.begin(), own.end()), i, median(own) / median(handover));
}

} // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    init_event_queue();
    init_python_locks();
    first_command_cost();
    async_round_trip();
    gil_wait_while_spinning();
    return 0;
}
