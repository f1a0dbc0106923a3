/* Data cache clients: misses, queueing and wake-ups. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_mem.h"
#include "data_cache.h"
#include "errors.h"
#include "events.h"
#include "exceptions.h"

namespace {

// The argument block of client(). It holds only numbers and pointers, so it can be copied by its
// size; every copy keeps its own misses_left but shares the entry and the log.
struct Script {
    CacheEntry * entry;
    int misses_left; /* runs that still find the data missing */
    int fail_with;   /* another error to throw instead of completing, 0: none */
    std::vector<std::string> * log;
};

// Filled by the listener that SetUp() registers; global because that lambda captures nothing and
// stays registered from one test to the next.
std::vector<int> events;

void client(void * arg) {
    /* The client sees its own copy of the arguments after a restart. */
    Script s = *static_cast<Script *>(arg);
    s.log->push_back("run");
    if (s.misses_left > 0) {
        // Counted down in the block itself, not in s, and before the miss throws: the restarted
        // run gets the block, and with the old count it would miss on every wake.
        static_cast<Script *>(arg)->misses_left--;
        data_cache_miss(s.entry);
    }
    if (s.fail_with != 0) throw_exception(s.fail_with);
    s.log->push_back("done");
}

class DataCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_event_queue();
        static bool listening;
        // Registered once per process, since a second listener would append each event twice.
        if (!listening) data_cache_add_listener([](int event, int) { events.push_back(event); });
        listening = true;
        events.clear();
    }
};

TEST_F(DataCacheTest, MissWithoutRunningClientOnlyThrows) {
    CacheEntry entry{};
    TrapFrame trap;
    // The throw leaves the lambda early, which trap_call reports as 0 with the code in trap.error.
    EXPECT_EQ(trap_call(trap, [&] { data_cache_miss(&entry); }), 0);
    EXPECT_EQ(trap.error, ERR_DATA_CACHE_STATE);
    EXPECT_EQ(entry.count, 0);
    EXPECT_EQ(entry.next, nullptr);
    data_cache_wake(&entry); /* nobody waits: nothing */
    EXPECT_TRUE(events.empty());
}

TEST_F(DataCacheTest, MissingDataQueuesTheClientUntilTheEntryWakes) {
    MemChannel * mc = mem_channel_new(1);
    CacheEntry entry{};
    std::vector<std::string> log;
    Script script{&entry, 2, 0, &log};
    data_cache_start_client(client, mem_channel_of(mc), &script, sizeof script);
    EXPECT_EQ(log, std::vector<std::string>{"run"});
    EXPECT_EQ(entry.count, 1);
    EXPECT_EQ(mem_channel_refcount(mc), 2); /* the queued client holds its channel */
    /* The caller's block may go away: the queued client has its own copy. */
    script = Script{nullptr, 0, 0, nullptr};

    data_cache_wake(&entry); /* still missing: queued again */
    EXPECT_EQ(entry.count, 1);
    data_cache_wake(&entry);
    EXPECT_EQ(entry.count, 0);
    data_cache_wake(&entry); /* nothing left */
    // With misses_left at 2, the start and the first wake log only "run", the second wake logs
    // "run" and "done", and the third adds nothing.
    EXPECT_EQ(log, (std::vector<std::string>{"run", "run", "run", "done"}));
    EXPECT_EQ(events, (std::vector<int>{DATA_CACHE_FIRST_RUN, DATA_CACHE_QUEUED, DATA_CACHE_RESTART, DATA_CACHE_QUEUED,
                                        DATA_CACHE_RESTART}));
    // Completion gave back the reference held while queued, leaving the test's own.
    EXPECT_EQ(mem_channel_refcount(mc), 1);
    data_cache_dispose_entry(&entry);
}

TEST_F(DataCacheTest, OtherFailuresAreReportedNotQueued) {
    CacheEntry entry{};
    std::vector<std::string> log;
    Script script{&entry, 0, ERR_INVALID_CONTEXT, &log};
    data_cache_start_client(client, nullptr, &script, sizeof script);
    EXPECT_EQ(entry.count, 0);
    EXPECT_EQ(events, (std::vector<int>{DATA_CACHE_FIRST_RUN, DATA_CACHE_FAILED}));
}

TEST_F(DataCacheTest, EachQueuedClientRunsOncePerWake) {
    CacheEntry entry{};
    std::vector<std::string> log;
    Script first{&entry, 1, 0, &log};
    Script second{&entry, 1, 0, &log};
    data_cache_start_client(client, nullptr, &first, sizeof first);
    data_cache_start_client(client, nullptr, &second, sizeof second);
    EXPECT_EQ(entry.count, 2);
    data_cache_wake(&entry);
    data_cache_wake(&entry);
    // The first two runs are the starts, which both miss; after that each client finishes before
    // the other runs. The log does not tell which client goes first.
    EXPECT_EQ(log, (std::vector<std::string>{"run", "run", "run", "done", "run", "done"}));
    data_cache_dispose_entry(&entry);
}

} // namespace
