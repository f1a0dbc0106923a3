/* Event dispatch rates (immediate posts on the dispatch thread, posts from another thread) and
 * number parsing and formatting against the C library. The heap-record counter shows that the
 * steady state allocates no event records. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "events.h"
#include "os.h"

namespace {

// Events dispatched per iteration in both queue benchmarks. The cross-thread one splits it among
// producers by integer division, so the producer count must divide it exactly: 4 producers post
// 25000 each, but 3 would post 99999 in all, leave cross_left at 1 and the loop would not stop.
constexpr int kEventsPerRun = 100000;

// Each call posts its own successor, so one event is outstanding at a time. With a count of 3 the
// calls leave 2, 1 and 0, and the third stops the loop. arg points into the benchmark's stack
// frame, which stays valid because run_event_loop returns before the counter goes out of scope.
void repost(void * arg) {
    int * left = static_cast<int *>(arg);
    if (--*left > 0) post_event(repost, arg);
    else stop_event_loop();
}

// Callers subtract two readings, so records allocated before the timed loop are left out.
uint64_t heap_records() {
    EventQueueStats s;
    event_queue_get_stats(&s);
    return s.heap_records_allocated;
}

void BM_ImmediatePostAndDispatch(benchmark::State & state) {
    init_event_queue();
    uint64_t before = heap_records();
    for (auto _ : state) {
        int left = kEventsPerRun;
        post_event(repost, &left);
        run_event_loop();
    }
    state.SetItemsProcessed(state.iterations() * kEventsPerRun);
    state.counters["heap_records"] = static_cast<double>(heap_records() - before);
}
BENCHMARK(BM_ImmediatePostAndDispatch)->Unit(benchmark::kMillisecond);

// A plain int is enough: it is set before the producers start and then changed only by events on
// the thread that runs the loop.
int cross_left = 0;
void cross_event(void *) {
    if (--cross_left == 0) stop_event_loop();
}

void BM_CrossThreadPostAndDispatch(benchmark::State & state) {
    init_event_queue();
    const int producers = static_cast<int>(state.range(0));
    uint64_t before = heap_records();
    for (auto _ : state) {
        cross_left = kEventsPerRun;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; p++) {
            threads.emplace_back([producers] {
                for (int i = 0; i < kEventsPerRun / producers; i++) post_event(cross_event, nullptr);
            });
        }
        // Dispatch overlaps with posting. The loop stops at the last event, when every post has
        // been made, so the joins wait only for threads to exit. Starting and joining the threads
        // is part of the measured time.
        run_event_loop();
        for (auto & t : threads) t.join();
    }
    state.SetItemsProcessed(state.iterations() * kEventsPerRun);
    state.counters["heap_records_per_event"] =
        static_cast<double>(heap_records() - before) / static_cast<double>(state.iterations() * kEventsPerRun);
}
// Wall-clock time is used because the producers' CPU time would not show in that of the benchmark
// thread.
BENCHMARK(BM_CrossThreadPostAndDispatch)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<double> sample_doubles() {
    std::mt19937_64 rng(7);
    std::vector<double> v;
    std::uniform_real_distribution<double> uni(-1e6, 1e6);
    // Odd entries are uniform random values, even ones have at most two decimals, such as 12345 /
    // 100 = 123.45. The fixed seed gives every benchmark the same inputs, and the 4096 entries
    // match the mask 4095 that wraps the index.
    for (int i = 0; i < 4096; i++) v.push_back(i % 2 ? uni(rng) : static_cast<double>(rng() % 100000) / 100);
    return v;
}

void BM_FormatDouble(benchmark::State & state) {
    std::vector<double> v = sample_doubles();
    char buf[40];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(format_double_buf(v[i++ & 4095], buf));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatDouble);

void BM_FormatDoubleSnprintf17g(benchmark::State & state) {
    std::vector<double> v = sample_doubles();
    char buf[40];
    size_t i = 0;
    for (auto _ : state) {
        // 17 significant digits are enough to read back any double exactly.
        benchmark::DoNotOptimize(snprintf(buf, sizeof buf, "%.17g", v[i++ & 4095]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatDoubleSnprintf17g);

// Both parsers are fed these same strings, prepared before timing starts.
std::vector<std::string> sample_texts() {
    std::vector<std::string> t;
    char buf[40];
    for (double x : sample_doubles()) {
        format_double_buf(x, buf);
        t.push_back(buf);
    }
    return t;
}

void BM_ParseDouble(benchmark::State & state) {
    std::vector<std::string> t = sample_texts();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse_double(t[i++ & 4095].c_str(), nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseDouble);

void BM_ParseDoubleStrtod(benchmark::State & state) {
    std::vector<std::string> t = sample_texts();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(strtod(t[i++ & 4095].c_str(), nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseDoubleStrtod);

} // namespace

BENCHMARK_MAIN();
