// Black-box robustness tests: one client's abuse (a large congestion level, a message that never
// ends, a stalled half message, a storm of short connections, messages that would make the server
// work or allocate without bound) must not keep brelt from answering another client.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "brelt_fixture.h"

using namespace brelt_test;

namespace {

class Robustness : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start_server()); }

    /* A well-behaved client's round trips, each within the fixture's time limit. */
    void expect_answers(int rounds) {
        Client c;
        ASSERT_FALSE(open_session(c, server.port).empty());
        for (int i = 0; i < rounds; i++) {
            std::string token = std::to_string(i);
            ASSERT_TRUE(c.command(token, "Diagnostics", "echo", {"\"" + token + "\""}));
            Message m = c.read_reply(token);
            ASSERT_TRUE(m.ok) << "no answer to round " << i;
            ASSERT_EQ("\"" + token + "\"", m.at(2));
        }
    }

    Process server;
};

TEST_F(Robustness, CongestionLevelOfOneClientDelaysOnlyThatClient) {
    Client abuser;
    ASSERT_FALSE(open_session(abuser, server.port).empty());
    ASSERT_TRUE(abuser.send(fields({"F", "100"})));
    std::atomic<bool> stop{false};
    std::thread t([&] {
        for (int i = 0; i < 60 && !stop; i++) {
            abuser.command(std::to_string(i), "Locator", "sync");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    expect_answers(30);
    stop = true;
    t.join();
}

TEST_F(Robustness, MessageThatNeverEndsIsRefused) {
    Client abuser;
    ASSERT_FALSE(open_session(abuser, server.port).empty());
    std::thread t([&] {
        std::string chunk(1 << 20, 'a');
        for (int i = 0; i < 17; i++) {
            if (!abuser.send_raw(chunk)) break;
        }
    });
    expect_answers(5);
    // The server ends the abuser's stream once the largest input ring is full.
    EXPECT_TRUE(abuser.wait_closed(20000));
    t.join();
    expect_answers(5);
}

TEST_F(Robustness, StalledHalfMessageDoesNotBlockOthers) {
    Client staller;
    ASSERT_FALSE(open_session(staller, server.port).empty());
    ASSERT_TRUE(staller.send_raw(std::string("C\0" "1\0" "Diagnostics\0" "echo\0" "\"half", 26)));
    expect_answers(10);
    // The half message is still served once it is completed.
    ASSERT_TRUE(staller.send_raw(frame(std::string("\"\0", 2))));
    EXPECT_EQ("\"half\"", staller.read_reply("1").at(2));
}

TEST_F(Robustness, ManyShortConnections) {
    // Each client waits for the server's Hello (its connection was accepted) and leaves; every
    // other one also sends its own Hello first.
    for (int i = 0; i < 1000; i++) {
        Client c;
        ASSERT_TRUE(c.connect_tcp(server.port)) << i;
        ASSERT_EQ("Hello", c.read().at(2)) << i;
        if (i % 2 == 0) c.hello();
    }
    expect_answers(10);
}

/* Messages whose cost to the server a peer chooses. Each gets its answer (or its connection
 * closed) within the read limit, and another client is answered afterwards. */
TEST_F(Robustness, CostlyMessagesAreBoundedOrRefused) {
    const std::string big_param(128 << 10, 'a');
    std::string repeated_format;
    for (int i = 0; i < 1000; i++) repeated_format += "{0}";
    std::string many_attrs = "{";
    for (int i = 0; i < 100000; i++) many_attrs += (i ? ",\"a" : "\"a") + std::to_string(i) + "\":\"x\"";
    many_attrs += "}";
    const struct {
        const char * name;
        std::string body;
        std::function<void(const Message &)> check;
    } cases[] = {
        {"raw byte array longer than its message",
         fields({"C", "1", "Streams", "write", "\"nosuch\"", "10"}) + "(4294967295)abc",
         [](const Message &) {}},
        {"format repeating a large parameter",
         fields({"C", "1", "Diagnostics", "echoERR",
                 "{\"Code\":1,\"Format\":\"" + repeated_format + "\",\"Params\":[\"" + big_param + "\"]}"}),
         [&](const Message & m) {
             ASSERT_TRUE(m.ok);
             EXPECT_LE(m.at(3).size(), (16u << 20) + 2) << "rendered text is not bounded";
             EXPECT_GE(m.at(3).size(), 10 * big_param.size());
         }},
        {"largest error code", fields({"C", "1", "Diagnostics", "echoERR", "{\"Code\":2147483647}"}),
         [](const Message & m) { EXPECT_NE(m.at(2).find("2147483647"), std::string::npos) << m.at(2); }},
        {"smallest error code", fields({"C", "1", "Diagnostics", "echoERR", "{\"Code\":-2147483648}"}),
         [](const Message & m) { EXPECT_NE(m.at(2).find("-2147483648"), std::string::npos) << m.at(2); }},
        {"peer object with 100000 attributes", fields({"C", "1", "Locator", "redirect", many_attrs}),
         [](const Message & m) { EXPECT_NE(m.at(2).find("\"Code\":4"), std::string::npos) << m.at(2); }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Client abuser;
        ASSERT_FALSE(open_session(abuser, server.port).empty());
        for (int round = 0; round < 2; round++) {
            ASSERT_TRUE(abuser.send(c.body));
            Message m = abuser.read_reply("1");
            ASSERT_TRUE(m.ok || abuser.wait_closed(kWaitMs)) << "neither answered nor closed";
            if (!m.ok || m.eos) break;
            c.check(m);
        }
        expect_answers(3);
    }
}

} // namespace
