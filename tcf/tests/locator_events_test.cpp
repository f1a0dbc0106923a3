/* Locator peer events over the in-memory channel: every change of the peer list (added,
 * replaced, refreshed, expired) reaches a connected member of the broadcast group as its event,
 * byte for byte; hidden peers produce no event but are still listed by getPeers. */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "channel.h"
#include "channel_mem.h"
#include "locator.h"
#include "memory.h"
#include "peer_servers.h"
#include "protocol.h"
#include "wire_util.h"

using namespace wire_test;

namespace {

PeerServer * make_peer(const char * id, const char * port, int flags) {
    PeerServer * ps = peer_server_new();
    peer_server_set_attr(ps, loc_strdup("ID"), loc_strdup(id));
    peer_server_set_attr(ps, loc_strdup("Port"), loc_strdup(port));
    ps->flags = flags;
    return ps;
}

void publish(const char * id, const char * port, int flags) { peer_server_publish(make_peer(id, port, flags), 120); }

std::string event(const char * name, const std::string & arg) { return msg({"E", "Locator", name, arg}); }

std::string peer_object(const char * id, int flags, const char * port) {
    return "{\"ID\":\"" + std::string(id) + "\",\"Flags\":" + std::to_string(flags) + ",\"Port\":\"" + port + "\"}";
}

class LocatorEvents : public ::testing::Test {
protected:
    ProtocolContext * protocol = nullptr;
    MemChannel * mc = nullptr;
    TcfChannel * ch = nullptr;

    void SetUp() override {
        init_framework();
        /* The service's peer-list listener lives as long as the process: register it once. */
        static ProtocolContext * const shared_protocol = protocol_alloc();
        static BroadcastGroup * const group = [] {
            BroadcastGroup * g = broadcast_group_new();
            init_locator_service(shared_protocol, g);
            return g;
        }();
        protocol = shared_protocol;
        mc = mem_channel_new(1);
        ch = mem_channel_of(mc);
        ch->protocol = protocol;
        protocol_ref(protocol); /* the channel releases its protocol when it is deleted */
        channel_ref(ch, "test");
        channel_start(ch);
        const std::string hello = msg({"E", "Locator", "Hello", "[]"});
        mem_channel_feed(mc, hello.data(), hello.size());
        drain();
        ASSERT_EQ(ch->state, CHANNEL_CONNECTED);
        channel_join_broadcast_group(ch, group);
        output();
    }

    void TearDown() override {
        peer_server_expire_at(INT64_MAX);
        if (!mem_channel_deleted(mc)) channel_unref(ch, "test");
        drain();
        mem_channel_dispose(mc);
    }

    std::string output() { return take_output(mc); }
};

/* One peer list history, step by step, with the exact bytes each step sends to the client. */
TEST_F(LocatorEvents, EveryListChangeOfAnAnnouncedPeerReachesTheClient) {
    const int shown = PS_FLAG_DISCOVERABLE;
    const int local = PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE;
    struct Step {
        const char * what;
        std::function<void()> action;
        std::string expected;
    };
    const std::vector<Step> steps = {
        {"new id", [&] { publish("A", "1", shown); }, event("peerAdded", peer_object("A", shown, "1"))},
        {"same attributes again", [&] { publish("A", "1", shown); }, event("peerHeartBeat", "\"A\"")},
        {"other attributes, same id", [&] { publish("A", "2", shown); },
         event("peerChanged", peer_object("A", shown, "2"))},
        {"hidden peer added", [&] { publish("H", "7", 0); }, ""},
        {"hidden peer refreshed", [&] { publish("H", "7", 0); }, ""},
        {"hidden peer changed", [&] { publish("H", "8", 0); }, ""},
        {"local peer", [&] { publish("L", "3", local); }, event("peerAdded", peer_object("L", local, "3"))},
        {"foreign record with a local id", [&] { publish("L", "99", shown); }, event("peerHeartBeat", "\"L\"")},
        {"lifetimes not yet over", [&] { peer_server_expire_at(0); }, ""},
        /* The list is newest first: L, H, A; the hidden H leaves silently. */
        {"every lifetime over", [&] { peer_server_expire_at(INT64_MAX); },
         event("peerRemoved", "\"L\"") + event("peerRemoved", "\"A\"")},
        {"nothing left to expire", [&] { peer_server_expire_at(INT64_MAX); }, ""},
    };
    for (const Step & s : steps) {
        s.action();
        drain();
        EXPECT_EQ(output(), s.expected) << s.what;
    }
}

/* getPeers reports hidden peers too, newest first, though they never produce an event. */
TEST_F(LocatorEvents, GetPeersListsHiddenPeersThatSendNoEvents) {
    publish("S", "1", PS_FLAG_DISCOVERABLE);
    publish("Q", "2", 0);
    drain();
    EXPECT_EQ(output(), event("peerAdded", peer_object("S", PS_FLAG_DISCOVERABLE, "1")));
    std::string command = msg({"C", "5", "Locator", "getPeers"});
    mem_channel_feed(mc, command.data(), command.size());
    drain();
    /* Appended, not "literal" + string: g++ 12 -O2 misreads that as an overlapping copy. */
    std::string list(1, '[');
    list += peer_object("Q", 0, "2") + "," + peer_object("S", PS_FLAG_DISCOVERABLE, "1") + "]";
    EXPECT_EQ(output(), msg({"R", "5", "", list}));
}

} // namespace
