/* Client records without Python: lookups, properties, dispose listeners. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_mem.h"
#include "client_info.h"
#include "errors.h"
#include "events.h"

namespace {

// Checks client records over two in-memory channels, with no interpreter attached. SetUp makes the
// channels, notes their reference counts and only then makes the client, so later counts show what
// the client itself holds. Tests reach the record through the host channel or the client pointer,
// and end it through close_host(), which runs its dispose listeners and gives the channels back.
// The listeners report through one vector shared by the tests, so a test clears it before it
// counts on it.
class ClientInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_event_queue();
        host_ = mem_channel_new(1);
        target_ = mem_channel_new(0);
        host_refs_ = mem_channel_refcount(host_);
        target_refs_ = mem_channel_refcount(target_);
        client_ = client_info_new(mem_channel_of(host_), mem_channel_of(target_));
    }

    /* The client holds both channels while it lives and gives them back when it goes. */
    bool holds_channels() const {
        // Compares with the counts from before the client existed and asks only for more, not for
        // an exact number of references.
        return mem_channel_refcount(host_) > host_refs_ && mem_channel_refcount(target_) > target_refs_;
    }
    bool released_channels() const {
        return mem_channel_refcount(host_) == host_refs_ && mem_channel_refcount(target_) == target_refs_;
    }

    /* What a real close does before the close listeners run. */
    void close_host() {
        // The state must change first: a host reported closed in another state, such as
        // CHANNEL_HELLO_RECEIVED, keeps its client.
        mem_channel_of(host_)->state = CHANNEL_DISCONNECTED;
        client_info_channel_closed(mem_channel_of(host_));
    }

    MemChannel * host_ = nullptr;
    MemChannel * target_ = nullptr;
    ClientInfo * client_ = nullptr;
    int host_refs_ = 0;
    int target_refs_ = 0;
};

TEST_F(ClientInfoTest, FindsClientsByHostChannelOnly) {
    EXPECT_EQ(client_info_find(mem_channel_of(host_)), client_);
    EXPECT_EQ(client_info_find(mem_channel_of(target_)), nullptr);
    EXPECT_EQ(client_info_find(nullptr), nullptr);
    EXPECT_EQ(client_info_get_channel(client_, 0), mem_channel_of(host_));
    EXPECT_EQ(client_info_get_channel(client_, 1), mem_channel_of(target_));
    EXPECT_EQ(client_info_get_channel(client_, 2), nullptr);
    EXPECT_EQ(client_info_get_interp(client_), nullptr);
    // This client's interpreter is null too, yet a null key must not match it.
    EXPECT_EQ(client_info_find_by_interp(nullptr), nullptr);
    EXPECT_TRUE(holds_channels());
}

TEST_F(ClientInfoTest, PropertiesWithTheSameBytesInAnotherOrderStayApart) {
    int a = 1;
    int b = 2;
    client_info_set_prop(client_, "StdInID", &a);
    client_info_set_prop(client_, "dIntSID", &b); /* an anagram: a byte-sum hash cannot tell them apart */
    EXPECT_EQ(client_info_get_prop(client_, "StdInID"), &a);
    EXPECT_EQ(client_info_get_prop(client_, "dIntSID"), &b);
    EXPECT_EQ(client_info_get_prop(client_, "StdOutID"), nullptr);
    // Storing null makes the name read as unset and must leave its anagram's value alone.
    client_info_set_prop(client_, "StdInID", nullptr);
    EXPECT_EQ(client_info_get_prop(client_, "StdInID"), nullptr);
    EXPECT_EQ(client_info_get_prop(client_, "dIntSID"), &b);
    // Where char is signed, \xc3 is -61 and \xa9 is -87; the entry must still be found again.
    client_info_set_prop(client_, "caf\xc3\xa9", &a); /* bytes above 127 count as negative */
    EXPECT_EQ(client_info_get_prop(client_, "caf\xc3\xa9"), &a);
}

// A dispose listener receives only the client, so its trace has to go to a variable outside the
// test.
std::vector<int> order;
// Each N gives a distinct function, which lets a test register different listeners or repeat one.
template <int N>
void listener(ClientInfo *) {
    order.push_back(N);
}

TEST_F(ClientInfoTest, DisposeListenersRunOnceInOrderWhenTheHostCloses) {
    order.clear();
    EXPECT_EQ(client_info_add_dispose_listener(client_, listener<1>), 0);
    EXPECT_EQ(client_info_add_dispose_listener(client_, listener<2>), 0);
    // Adding a listener again succeeds but does not queue a second run, hence {1, 2} below and not
    // {1, 2, 1}.
    EXPECT_EQ(client_info_add_dispose_listener(client_, listener<1>), 0);
    client_info_channel_closed(mem_channel_of(target_));
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(client_info_find(mem_channel_of(host_)), client_);
    /* A proxy that redirects its target re-announces the host as closed while it stays open. */
    mem_channel_of(host_)->state = CHANNEL_HELLO_RECEIVED;
    client_info_channel_closed(mem_channel_of(host_));
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(client_info_find(mem_channel_of(host_)), client_);
    close_host();
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(client_info_find(mem_channel_of(host_)), nullptr);
    EXPECT_TRUE(released_channels());
}

TEST_F(ClientInfoTest, SeventeenthDisposeListenerIsRefused) {
    // Sixteen different functions are needed, since a repeated one is accepted without adding a
    // run.
    ClientDisposeFn fns[] = {listener<0>, listener<1>, listener<2>, listener<3>, listener<4>, listener<5>,
                             listener<6>, listener<7>, listener<8>, listener<9>, listener<10>, listener<11>,
                             listener<12>, listener<13>, listener<14>, listener<15>};
    for (ClientDisposeFn fn : fns) EXPECT_EQ(client_info_add_dispose_listener(client_, fn), 0);
    EXPECT_EQ(client_info_add_dispose_listener(client_, listener<16>), -1);
    // errno is read right after the refusal, before another call can change it.
    EXPECT_STREQ(errno_to_str(errno), "Too many client dispose listeners");
    order.clear();
    close_host();
    // The refused listener<16> must not run, so the count stays at 16.
    EXPECT_EQ(order.size(), 16u);
}

TEST_F(ClientInfoTest, IoNoticesGoToTheCurrentNotifier) {
    std::vector<std::string> seen;
    client_info_notify_io(client_, "stdout"); /* none set: nothing */
    // A lambda without captures can serve as a plain function pointer, so the vector travels
    // through arg.
    client_info_set_io_notifier(client_, [](ClientInfo *, const char * stream, void * arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(stream);
    }, &seen);
    client_info_notify_io(client_, "stdout");
    EXPECT_EQ(seen, std::vector<std::string>{"stdout"});
    // Ends the client while seen, whose address the notifier was given, is still alive.
    close_host();
}

} // namespace
