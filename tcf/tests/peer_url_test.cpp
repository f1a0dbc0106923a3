/* Peer URLs and peer servers: URL parsing into attributes, transport choice and its errors
 * (including the refused "SSL"), the JSON form of a peer, and the published peer list with its
 * refresh, replacement, local-record and expiry rules. */
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "channel_tcp.h"
#include "errors.h"
#include "memory.h"
#include "peer_servers.h"
#include "peer_url.h"
#include "tcp_server.h"
#include "wire_util.h"

namespace {

using Attrs = std::map<std::string, std::string>;

// Copies the attributes into a map that stays usable after the peer is deleted. The ID is kept in
// ps->id and not in the array, so it is added here to let the tables treat it like the others.
Attrs attrs_of(PeerServer * ps) {
    Attrs a;
    for (uint32_t i = 0; i < ps->count; i++) a[ps->attrs[i].name] = ps->attrs[i].value;
    if (ps->id) a["ID"] = ps->id;
    return a;
}

// Fixture that registers the transports before each test. Repeating this is harmless, since an
// entry of the same name replaces the earlier one.
class PeerUrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        wire_test::init_framework();
        tcp_channel_init();
        add_transport(&tcp_transport);
        add_transport(&unix_transport);
    }
};

// A first part made of up to 15 letters is taken as the transport and put in upper case, so
// "localhost:1534" gives transport LOCALHOST and host 1534. With 16 letters, or with the digits
// and dots of an address, it is the host. The port takes the remaining text up to the semicolon,
// as in "1:2", and an attribute value starts after its first equals sign.
TEST_F(PeerUrlTest, UrlParts) {
    struct Case {
        const char * url;
        Attrs expect; /* attributes beyond the defaults; "-" marks one that must be absent */
    } cases[] = {
        {"TCP:", {{"TransportName", "TCP"}, {"Host", "-"}, {"Port", "-"}}},
        {"tcp:127.0.0.1:1534", {{"TransportName", "TCP"}, {"Host", "127.0.0.1"}, {"Port", "1534"}}},
        {"127.0.0.1:1534", {{"TransportName", "-"}, {"Host", "127.0.0.1"}, {"Port", "1534"}}},
        {"localhost:1534", {{"TransportName", "LOCALHOST"}, {"Host", "1534"}}},
        {"PIPE:;PipeName=//./pipe/x", {{"TransportName", "PIPE"}, {"Host", "-"}, {"PipeName", "//./pipe/x"}}},
        {"TCP::1534;Name=x", {{"Port", "1534"}, {"Name", "x"}, {"Host", "-"}}},
        {":h", {{"TransportName", ""}, {"Host", "h"}}},
        {"TCP:h:1:2", {{"Port", "1:2"}}},
        {"TCP:h;ID=a;ID=b;k=v=w;e=", {{"ID", "b"}, {"k", "v=w"}, {"e", ""}}},
        {"ABCDEFGHIJKLMNOP:1", {{"TransportName", "-"}, {"Host", "ABCDEFGHIJKLMNOP"}, {"Port", "1"}}},
        {"ABCDEFGHIJKLMNO:1", {{"TransportName", "ABCDEFGHIJKLMNO"}, {"Host", "1"}}},
    };
    for (const Case & c : cases) {
        PeerServer * ps = parse_server_url(c.url);
        ASSERT_NE(ps, nullptr) << c.url;
        Attrs got = attrs_of(ps);
        EXPECT_EQ(got.count("OSName"), 1u);
        EXPECT_EQ(got.count("AgentID"), 1u);
        // A name given in the URL replaces the default one, so the default is expected only where
        // the case lists no Name.
        if (c.expect.count("Name") == 0) {
            EXPECT_EQ(got["Name"], "TCF Agent") << c.url;
        }
        for (const auto & [name, value] : c.expect) {
            if (value == "-") {
                // Uses count because indexing the map would create the missing entry.
                EXPECT_EQ(got.count(name), 0u) << c.url << " " << name;
            } else {
                EXPECT_EQ(got[name], value) << c.url << " " << name;
            }
        }
        peer_server_delete(ps);
    }
}

// Refused are an attribute without an equals sign, one with an empty name, and an empty attribute
// at the end or between two semicolons. An empty value, as in "e=", is allowed.
TEST_F(PeerUrlTest, InvalidUrls) {
    for (const char * url : {"TCP:host;flag", "TCP:host;=v", "TCP:host;a=b;", "TCP:h;;a=b"})
        EXPECT_EQ(parse_server_url(url), nullptr) << url;
}

// A URL with an unknown transport still parses; the error comes only when the transport is looked
// up. UNIX gives different errors for a server and for a connection, so the two halves have
// separate lists.
TEST_F(PeerUrlTest, TransportErrors) {
    struct Case {
        const char * url;
        int error;
    } cases[] = {
        {"localhost:1534", ERR_INVALID_TRANSPORT},
        {"SSL:127.0.0.1:0", ERR_INVALID_TRANSPORT},
        {"UNIX:/tmp/x", ERR_UNSUPPORTED_COMMAND},
        {"FOO:x", ERR_INVALID_TRANSPORT},
    };
    for (const Case & c : cases) {
        PeerServer * ps = parse_server_url(c.url);
        ASSERT_NE(ps, nullptr);
        // Cleared so that a value left by an earlier case cannot pass for the expected one.
        errno = 0;
        EXPECT_EQ(server_create_for_transport(ps), nullptr) << c.url;
        EXPECT_EQ(errno, c.error) << c.url;
        // A failed server creation leaves the peer with the caller, who has to delete it.
        peer_server_delete(ps);
    }
    for (const char * url : {"SSL:127.0.0.1:1", "UNIX:/tmp/x", "FOO:x"}) {
        PeerServer * ps = parse_server_url(url);
        // Starts at a value that is no expected error, so a callback that did not run is noticed.
        // The callback writes to this local variable and therefore must not run after the loop
        // body ends.
        int got = -1;
        connect_to_peer(ps, [](void * arg, int error, TcfChannel * ch) {
            EXPECT_EQ(ch, nullptr);
            *static_cast<int *>(arg) = error;
        }, &got);
        EXPECT_EQ(got, ERR_INVALID_TRANSPORT) << url; /* reported before connect_to_peer returns */
        peer_server_delete(ps);
    }
}

/* The transport table: a name reaches the entry added under it, for servers and connections, and
 * a later entry of the same name replaces the earlier one. */
TEST_F(PeerUrlTest, TransportTableChoosesByName) {
    // Static because the member functions of a local struct cannot reach automatic variables. It
    // keeps its content when the test is repeated in one process, hence the clear.
    static std::vector<std::string> calls;
    calls.clear();
    struct Fake {
        static ChannelServer * create_a(PeerServer *) {
            calls.push_back("create a");
            return nullptr;
        }
        static ChannelServer * create_b(PeerServer *) {
            calls.push_back("create b");
            return nullptr;
        }
        // Reports completion from inside the call, with no error and no channel, which is enough
        // to record that this entry was chosen.
        static ConnectAttempt connect_a(PeerServer *, ChannelConnectCallback done, void * arg) {
            calls.push_back("connect a");
            done(arg, 0, nullptr);
            return ConnectAttempt{};
        }
    };
    const Transport a = {"FAKE", Fake::create_a, Fake::connect_a};
    // Differs from the first entry only in its create function, so "create b" in the list proves
    // that the replacement took effect.
    const Transport b = {"FAKE", Fake::create_b, Fake::connect_a};
    add_transport(&a);
    // Written in lower case: the parser turns the name into FAKE, which then matches the table
    // entry.
    PeerServer * ps = parse_server_url("fake:x");
    ASSERT_NE(ps, nullptr);
    server_create_for_transport(ps);
    connect_to_peer(ps, [](void *, int, TcfChannel *) {}, nullptr);
    add_transport(&b);
    server_create_for_transport(ps);
    peer_server_delete(ps);
    EXPECT_EQ(calls, (std::vector<std::string>{"create a", "connect a", "create b"}));
}

// The first URL names no transport and gets TCP. Of the values tried, only Hidden=1 takes away the
// discoverable flag; "0" and "no" leave the peer announced. The local flag is set in each case.
TEST_F(PeerUrlTest, HiddenAttributeDecidesAnnouncement) {
    struct Case {
        const char * url;
        bool announced;
    } cases[] = {
        {"127.0.0.1:0;Host=127.0.0.1", true},
        {"TCP:127.0.0.1:0;Hidden=1", false},
        {"TCP:127.0.0.1:0;Hidden=0", true},
        {"TCP:127.0.0.1:0;Hidden=no", true},
    };
    for (const Case & c : cases) {
        PeerServer * ps = parse_server_url(c.url);
        // Port 0 lets the system pick a free port, so the cases do not collide with each other or
        // with a running server.
        ChannelServer * s = server_create_for_transport(ps);
        ASSERT_NE(s, nullptr) << c.url << ": " << errno_to_str(errno);
        EXPECT_STREQ(peer_server_get_attr(ps, "TransportName", ""), "TCP");
        EXPECT_TRUE(ps->flags & PS_FLAG_LOCAL);
        EXPECT_EQ((ps->flags & PS_FLAG_DISCOVERABLE) != 0, c.announced) << c.url;
        // The test does not delete ps after a successful creation, unlike after a failed one. The
        // flags and attributes are therefore read before the server is closed.
        s->close(s);
    }
    // Runs the events that closing the servers may have left queued, so they do not reach the next
    // test.
    wire_test::drain();
}

// The ID is left out of the object, the other attributes keep the order in which they were set,
// and the quote inside the name is escaped. The caller frees the returned text.
TEST_F(PeerUrlTest, PropsToJson) {
    PeerServer * ps = peer_server_new();
    peer_server_set_attr(ps, loc_strdup("ID"), loc_strdup("x"));
    peer_server_set_attr(ps, loc_strdup("Name"), loc_strdup("a\"b"));
    peer_server_set_attr(ps, loc_strdup("Port"), loc_strdup("1"));
    char * json = peer_props_to_json(ps);
    EXPECT_STREQ(json, "{\"Name\":\"a\\\"b\",\"Port\":\"1\"}");
    loc_free(json);
    peer_server_delete(ps);
}

// One recorded call of the change listener. The id is copied, since the peer may be gone by the
// time the test looks at it.
struct Change {
    std::string id;
    int kind;
};
// Global because the listener captures nothing and stays registered across tests.
std::vector<Change> changes;

// The attribute strings are heap copies that the peer takes over, so they are not freed here. The
// peer itself belongs to the caller until it is published or deleted.
PeerServer * make_peer(const char * id, const char * port, int flags = 0) {
    PeerServer * ps = peer_server_new();
    peer_server_set_attr(ps, loc_strdup("ID"), loc_strdup(id));
    peer_server_set_attr(ps, loc_strdup("Port"), loc_strdup(port));
    ps->flags = flags;
    return ps;
}

class PeerServersTest : public PeerUrlTest {
protected:
    void SetUp() override {
        PeerUrlTest::SetUp();
        // Guards against a second registration: the listener is not removed after a test, and two
        // of them would record each change twice.
        static bool added = false;
        if (!added) {
            peer_server_add_change_listener([](PeerServer * ps, int kind, void *) {
                changes.push_back({ps->id, kind});
            }, nullptr);
            added = true;
        }
        changes.clear();
    }
    // The peer list outlives the test, so every record is expired here. The removals this records
    // are cleared by the next SetUp.
    void TearDown() override { peer_server_expire_at(INT64_MAX); }
};

TEST_F(PeerServersTest, AttributesReplaceByName) {
    PeerServer * ps = peer_server_new();
    peer_server_set_attr(ps, loc_strdup("ID"), loc_strdup("a"));
    peer_server_set_attr(ps, loc_strdup("ID"), loc_strdup("b"));
    peer_server_set_attr(ps, loc_strdup("Host"), loc_strdup("h1"));
    peer_server_set_attr(ps, loc_strdup("Host"), loc_strdup("h2"));
    for (int i = 0; i < 20; i++) peer_server_set_attr(ps, loc_format("k%d", i), loc_strdup("v"));
    EXPECT_STREQ(ps->id, "b");
    EXPECT_STREQ(peer_server_get_attr(ps, "Host", nullptr), "h2");
    // Host counts once although it was set twice, and the ID is not in the array: 1 + 20 = 21.
    EXPECT_EQ(ps->count, 21u);
    EXPECT_EQ(peer_server_get_attr(ps, "ID", nullptr), nullptr);
    peer_server_delete(ps);
}

// Follows one id through its life. The returned pointer is the record that is in the list, so
// after each publish only that one may be used: same is gone after the refresh, and changed takes
// the place of first.
TEST_F(PeerServersTest, PublishRefreshReplaceAndExpire) {
    PeerServer * first = make_peer("p1", "1");
    EXPECT_EQ(peer_server_publish(first, 120), first);
    PeerServer * same = make_peer("p1", "1");
    EXPECT_EQ(peer_server_publish(same, 120), first); /* refreshed, the new record deleted */
    PeerServer * changed = make_peer("p1", "2");
    EXPECT_EQ(peer_server_publish(changed, 120), changed);
    EXPECT_EQ(peer_server_lookup("p1"), changed);
    int count = 0;
    peer_server_for_each([](PeerServer *, void * arg) { return ++*static_cast<int *>(arg), 0; }, &count);
    EXPECT_EQ(count, 1);
    int64_t expires = changed->expires;
    // Shows the exact limit: a record survives one unit before its expiry time and is removed at
    // that time, not only after it.
    peer_server_expire_at(expires - 1);
    EXPECT_EQ(peer_server_lookup("p1"), changed);
    peer_server_expire_at(expires);
    EXPECT_EQ(peer_server_lookup("p1"), nullptr);
    std::vector<int> kinds;
    for (const Change & c : changes) kinds.push_back(c.kind);
    EXPECT_EQ(kinds, (std::vector<int>{PS_EVENT_ADDED, PS_EVENT_HEART_BEAT, PS_EVENT_CHANGED,
                                       PS_EVENT_REMOVED}));
}

// A record without the local flag cannot overwrite a local one. Port 99 and flags 0 are dropped,
// the lifetime grows because 1000 is longer than 10, and the listener sees a heart beat although
// the attributes differ.
TEST_F(PeerServersTest, ForeignRecordOnlyRenewsALocalOne) {
    PeerServer * local = make_peer("p2", "1", PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE);
    peer_server_publish(local, 10);
    // Read before the second publish, which updates this same record in place.
    int64_t before = local->expires;
    PeerServer * foreign = make_peer("p2", "99", 0);
    EXPECT_EQ(peer_server_publish(foreign, 1000), local);
    EXPECT_GT(local->expires, before);
    EXPECT_EQ(local->flags, PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE);
    EXPECT_STREQ(peer_server_get_attr(local, "Port", nullptr), "1");
    EXPECT_EQ(changes.back().kind, PS_EVENT_HEART_BEAT);
}

} // namespace
