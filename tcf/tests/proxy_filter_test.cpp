/* Traffic-log filters: which specs parse, what each kind decides for a command and its reply,
 * the built-in filters, log-line rendering and its length limit, and the pending-command entries
 * that must go when their channel closes. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_mem.h"
#include "proxy_filter.h"
#include "trace.h"
#include "wire_util.h"

namespace {

// Parses filter specs and then asks for decisions on hand-made messages, where the pair of
// channels passed gives the direction of travel. A command matched by certain filters leaves a
// pending entry, which later decides its replies coming the opposite way with the same token.
// Filters, pending entries and the log mode are global, so the fixture clears or restores them
// around each test. The order of parsing matters, since the first matching filter wins.
const char * kBuiltIns[] = {"o,E,Locator,peerHeartBeat", "o,E,Locator,peerAdded",
                            "o,E,Locator,peerRemoved",   "o,E,Locator,peerChanged",
                            "o,C,Locator,getPeers",      "tr10,C,FileSystem,read",
                            "t10,C,FileSystem,write"};

class ProxyFilterTest : public ::testing::Test {
protected:
    // Zeroed channels that are never started; their addresses merely tell the two ends apart.
    TcfChannel host_channel{};
    TcfChannel target_channel{};
    TcfChannel * host = &host_channel;
    TcfChannel * target = &target_channel;
    unsigned saved_mode = 0;

    void SetUp() override {
        wire_test::init_framework();
        proxy_filter_clear();
        saved_mode = log_mode;
        // Without this flag proxy_log_begin consults no filter. The old mode is saved first, so
        // TearDown can put it back.
        log_mode |= LOG_TCFLOG;
    }
    void TearDown() override {
        proxy_filter_clear();
        log_mode = saved_mode;
    }
    // Appends to the filters a test has already parsed, so those come first in the search.
    void builtins() {
        for (const char * spec : kBuiltIns) ASSERT_EQ(proxy_filter_parse(spec), 0) << spec;
    }
    // The strings are taken by value to give writable, terminated fields. They are gone on return,
    // so nothing remembered for a later reply may point into them.
    int decide(TcfChannel * from, TcfChannel * to, std::vector<std::string> f, int * limit) {
        std::vector<char *> p;
        for (std::string & s : f) p.push_back(s.data());
        return proxy_filter_decide(from, to, (int)p.size(), p.data(), limit);
    }
};

// 0 means accepted and 1 refused. Kinds cannot be combined, the truncating ones need a number that
// fits and has nothing after it, and an empty field as in "o," is allowed.
TEST_F(ProxyFilterTest, SpecSyntax) {
    struct Case {
        const char * spec;
        int result;
    } cases[] = {
        {"i", 0}, {"o", 0}, {"t5", 0}, {"tr5", 0}, {"o,E", 0}, {"i,C,Memory", 0}, {"o,", 0},
        {"io", 1}, {"t", 1}, {"tx", 1}, {"ot5", 1}, {"x,E", 1}, {"", 1}, {"tr", 1},
        {"t5x", 1}, {"ti", 1}, {"t9999999999", 1},
    };
    for (const Case & c : cases) EXPECT_EQ(proxy_filter_parse(c.spec), c.result) << c.spec;
}

TEST_F(ProxyFilterTest, ParsedFieldsAndLimits) {
    ASSERT_EQ(proxy_filter_parse("t10,C,FileSystem,write"), 0);
    // This filter names no fields and so matches anything, but being second it gets only what the
    // first one leaves, like the event below.
    ASSERT_EQ(proxy_filter_parse("tr10"), 0);
    std::string c = "C", any = "7", fs = "FileSystem", wr = "write";
    char * fields[] = {c.data(), any.data(), fs.data(), wr.data()};
    ProxyFilter * f = proxy_filter_find(4, fields);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, PROXY_FILTER_TRUNCATE);
    EXPECT_EQ(f->limit, 10);
    // The spec names three fields, yet four are stored: for a command a null is put at index 1,
    // the place of the token, and matches any value such as "7".
    ASSERT_EQ(f->count, 4);
    EXPECT_STREQ(f->fields[0], "C");
    EXPECT_EQ(f->fields[1], nullptr);
    EXPECT_STREQ(f->fields[2], "FileSystem");
    std::string e = "E";
    char * other[] = {e.data()};
    f = proxy_filter_find(1, other);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, PROXY_FILTER_TRUNCATE_REPLY);
    EXPECT_EQ(f->limit, 10);
}

TEST_F(ProxyFilterTest, CommandsAndTheirRepliesByKind) {
    builtins();
    int limit = -1;
    /* getPeers: command and reply left out */
    EXPECT_EQ(decide(host, target, {"C", "1", "Locator", "getPeers"}, &limit), PROXY_LOG_OMIT);
    EXPECT_EQ(decide(target, host, {"R", "1", ""}, &limit), PROXY_LOG_OMIT);
    /* read: command in full, reply cut at 10 */
    EXPECT_EQ(decide(host, target, {"C", "2", "FileSystem", "read"}, &limit), PROXY_LOG_FULL);
    // A progress reply uses the entry without ending it, so the final reply is still cut at 10.
    EXPECT_EQ(decide(target, host, {"P", "2"}, &limit), PROXY_LOG_TRUNCATE);
    EXPECT_EQ(limit, 10);
    EXPECT_EQ(decide(target, host, {"R", "2"}, &limit), PROXY_LOG_TRUNCATE);
    EXPECT_EQ(limit, 10);
    /* write: command cut at 10, reply left out */
    EXPECT_EQ(decide(host, target, {"C", "3", "FileSystem", "write"}, &limit), PROXY_LOG_TRUNCATE);
    EXPECT_EQ(limit, 10);
    EXPECT_EQ(decide(target, host, {"R", "3"}, &limit), PROXY_LOG_OMIT);
    // Each "R" has removed the entry of its command.
    EXPECT_EQ(proxy_filter_pending_count(), 0);
    /* anything else is logged; a reply to an unknown token is judged on its own */
    EXPECT_EQ(decide(host, target, {"C", "4", "Memory", "get"}, &limit), PROXY_LOG_FULL);
    // The command matched no filter and left no entry, so this reply is logged in full.
    EXPECT_EQ(decide(target, host, {"R", "4"}, &limit), PROXY_LOG_FULL);
    EXPECT_EQ(decide(target, host, {"E", "Locator", "peerAdded"}, &limit), PROXY_LOG_OMIT);
    /* a reply travelling to the other channel does not match the entry */
    EXPECT_EQ(decide(host, target, {"C", "5", "Locator", "getPeers"}, &limit), PROXY_LOG_OMIT);
    // The command went from host to target, so its reply must come from target to host. This one
    // has the command's own direction and leaves the entry in place.
    EXPECT_EQ(decide(host, target, {"R", "5"}, &limit), PROXY_LOG_FULL);
    EXPECT_EQ(proxy_filter_pending_count(), 1);
}

// The "i" filter matches everything and stands before the built-ins, so getPeers is logged in
// full. Its reply needs no special treatment, hence no entry.
TEST_F(ProxyFilterTest, UserFilterWinsOverBuiltIns) {
    ASSERT_EQ(proxy_filter_parse("i"), 0);
    builtins();
    int limit = 0;
    EXPECT_EQ(decide(host, target, {"C", "1", "Locator", "getPeers"}, &limit), PROXY_LOG_FULL);
    EXPECT_EQ(proxy_filter_pending_count(), 0);
}

TEST_F(ProxyFilterTest, PendingEntriesGoWhenTheirChannelCloses) {
    builtins();
    // A real channel is needed here, because the entries are removed when the channel closes. Two
    // of the three commands come from it, so one entry, that of host, survives.
    MemChannel * mc = mem_channel_new(1);
    TcfChannel * ch = mem_channel_of(mc);
    int limit = 0;
    decide(ch, target, {"C", "1", "Locator", "getPeers"}, &limit);
    decide(ch, target, {"C", "2", "FileSystem", "read"}, &limit);
    decide(host, target, {"C", "3", "FileSystem", "read"}, &limit);
    EXPECT_EQ(proxy_filter_pending_count(), 3);
    mem_channel_dispose(mc); /* closed without ever being open */
    EXPECT_EQ(proxy_filter_pending_count(), 1);
}

TEST_F(ProxyFilterTest, PendingEntriesEndWithTheirCommandAndEachChannelKeepsABoundedNumber) {
    builtins();
    int limit = 0;
    /* "N" ends the command like "R"; the message itself is judged by the filters alone. */
    decide(host, target, {"C", "1", "FileSystem", "read"}, &limit);
    EXPECT_EQ(decide(target, host, {"N", "1"}, &limit), PROXY_LOG_FULL);
    EXPECT_EQ(proxy_filter_pending_count(), 0);
    /* A token reused before its reply came: the replies match the commands oldest first. */
    decide(host, target, {"C", "5", "FileSystem", "read"}, &limit);
    decide(host, target, {"C", "5", "Locator", "getPeers"}, &limit);
    EXPECT_EQ(decide(target, host, {"R", "5"}, &limit), PROXY_LOG_TRUNCATE);
    EXPECT_EQ(decide(target, host, {"R", "5"}, &limit), PROXY_LOG_OMIT);
    EXPECT_EQ(proxy_filter_pending_count(), 0);
    /* Commands never answered: a channel keeps the newest PROXY_FILTER_PENDING_MAX of them; the
     * reply of a forgotten one is judged by the filters alone. */
    const int extra = 10;
    // With 10 commands over the limit, tokens 0 to 9 are pushed out. Below, token 9 is therefore
    // logged in full, while token 10 is the oldest one still cut.
    for (int i = 0; i < PROXY_FILTER_PENDING_MAX + extra; i++)
        decide(host, target, {"C", std::to_string(i), "FileSystem", "read"}, &limit);
    decide(target, host, {"C", "x", "FileSystem", "read"}, &limit); /* the other channel's own */
    EXPECT_EQ(proxy_filter_pending_count(), PROXY_FILTER_PENDING_MAX + 1);
    EXPECT_EQ(decide(target, host, {"R", std::to_string(extra - 1)}, &limit), PROXY_LOG_FULL);
    EXPECT_EQ(decide(target, host, {"R", std::to_string(extra)}, &limit), PROXY_LOG_TRUNCATE);
    EXPECT_EQ(decide(host, target, {"R", "x"}, &limit), PROXY_LOG_TRUNCATE);
    // From PROXY_FILTER_PENDING_MAX + 1 entries the replies to 10 and "x" take one each; the reply
    // to 9 finds none.
    EXPECT_EQ(proxy_filter_pending_count(), PROXY_FILTER_PENDING_MAX - 1);
}

TEST_F(ProxyFilterTest, LogLineRendering) {
    std::string c = "C", t = "1", s = "Svc", n = "cmd";
    char * fields[] = {c.data(), t.data(), s.data(), n.data()};
    int limit = 0;
    // With no decision function the message is logged in full. The flag 1 gives the arrow "--->"
    // and 0 gives "<---"; the fields follow, each with a blank after it.
    EXPECT_EQ(proxy_log_begin(nullptr, host, target, 1, 4, fields, &limit), PROXY_LOG_FULL);
    // A zero byte, which ends a field, is shown as a blank, and unprintable bytes as two hex
    // digits.
    for (int item : std::vector<int>{'"', 'a', '"', 0, 0x0A, 0xFF, MARKER_EOM}) proxy_log_byte(item);
    EXPECT_EQ(std::string(proxy_log_line()), "---> C 1 Svc cmd \"a\" \\x0a\\xff<eom>");
    proxy_log_begin(nullptr, host, target, 0, 1, fields, &limit);
    proxy_log_byte(MARKER_EOS);
    // A negative item that is no known marker is shown as <?>.
    proxy_log_byte(-7);
    EXPECT_EQ(std::string(proxy_log_line()), "<--- C <eos><?>");
    proxy_log_begin(nullptr, host, target, 1, 1, fields, &limit);
    // More bytes than a line holds: the excess is dropped and the length stays at its limit.
    for (int i = 0; i < 5000; i++) proxy_log_byte('z');
    EXPECT_EQ(std::string(proxy_log_line()).size(), (size_t)PROXY_LOG_LINE_SIZE - 2);
}

// The message would be left out with logging on. With the flag off the filters are not asked, so
// no entry is made that a later reply would have to clear.
TEST_F(ProxyFilterTest, NothingIsDecidedWhileTrafficLoggingIsOff) {
    builtins();
    log_mode &= ~LOG_TCFLOG;
    std::string c = "C", t = "1", s = "Locator", n = "getPeers";
    char * fields[] = {c.data(), t.data(), s.data(), n.data()};
    int limit = 0;
    EXPECT_EQ(proxy_log_begin(proxy_filter_decide, host, target, 1, 4, fields, &limit), PROXY_LOG_FULL);
    EXPECT_EQ(proxy_filter_pending_count(), 0);
}

} // namespace
