/* Outgoing TCP connections look their host up on a worker: while the resolver waits, the dispatch
 * thread goes on running events, and the resolver's failure (with the errno it left, for a system
 * error) reaches done afterwards. This program stands in for the resolver: names ending in
 * ".held" wait until the test releases them and then fail as the test asks; every other name is
 * passed to the system's resolver. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "channel_tcp.h"
#include "errors.h"
#include "events.h"
#include "peer_servers.h"
#include "peer_url.h"
#include "tcp_server.h"
#include "wire_util.h"

namespace {

std::mutex held_mutex;
std::condition_variable held_cond;
bool held_entered = false;
bool held_released = false;
int held_result = 0;
int held_errno = 0;

bool is_held(const char * host) {
    static const char kSuffix[] = ".held";
    size_t n = host ? strlen(host) : 0;
    return n >= sizeof kSuffix - 1 && strcmp(host + n - (sizeof kSuffix - 1), kSuffix) == 0;
}

int held_lookup() {
    std::unique_lock<std::mutex> lock(held_mutex);
    held_entered = true;
    held_cond.notify_all();
    held_cond.wait_for(lock, std::chrono::seconds(10), [] { return held_released; });
    errno = held_errno;
    return held_result;
}

} // namespace

extern "C" int getaddrinfo(const char * host, const char * service, const struct addrinfo * hints,
                           struct addrinfo ** res) {
    if (is_held(host)) return held_lookup();
    using Fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(host, service, hints, res);
}

namespace {

struct Result {
    bool called = false;
    int error = 0;
    TcfChannel * channel = nullptr;
};

void record_done(void * arg, int error, TcfChannel * channel) {
    auto * r = static_cast<Result *>(arg);
    r->called = true;
    r->error = error;
    r->channel = channel;
}

void count_event(void * arg) { ++*static_cast<int *>(arg); }

TEST(TcpResolve, LookupWaitsOnAWorkerAndItsFailureReachesDone) {
    wire_test::init_framework();
    tcp_channel_init();
    add_transport(&tcp_transport);
    struct Case {
        int result;
        int sys_errno;
        std::string text;
    } cases[] = {
        {EAI_NONAME, 0, gai_strerror(EAI_NONAME)},
        {EAI_AGAIN, 0, gai_strerror(EAI_AGAIN)},
        /* The errno is left on the worker; the text must still name it. */
        {EAI_SYSTEM, EMFILE, strerrordesc_np(EMFILE)},
    };
    for (const Case & c : cases) {
        {
            std::lock_guard<std::mutex> lock(held_mutex);
            held_entered = held_released = false;
            held_result = c.result;
            held_errno = c.sys_errno;
        }
        PeerServer * peer = parse_server_url("TCP:name.held:1534");
        ASSERT_NE(peer, nullptr);
        Result r;
        connect_to_peer(peer, record_done, &r);
        peer_server_delete(peer); /* the connection keeps its own copy of host and port */
        EXPECT_FALSE(r.called) << c.text;

        /* The resolver is now waiting; events keep running meanwhile. */
        int ran = 0;
        post_event(count_event, &ran);
        post_event_delayed(count_event, &ran, 20000);
        ASSERT_TRUE(wire_test::run_until([&] {
            std::lock_guard<std::mutex> lock(held_mutex);
            return held_entered && ran == 2;
        })) << c.text;
        EXPECT_FALSE(r.called) << c.text;

        {
            std::lock_guard<std::mutex> lock(held_mutex);
            held_released = true;
        }
        held_cond.notify_all();
        ASSERT_TRUE(wire_test::run_until([&] { return r.called; })) << c.text;
        EXPECT_EQ(r.channel, nullptr);
        EXPECT_TRUE(is_message_slot_code(r.error)) << r.error;
        EXPECT_EQ(c.text, errno_to_str(r.error));
    }
}

} // namespace
