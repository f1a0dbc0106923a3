/* The ZEDIRavuro service end to end, for its tests and benchmarks alike: a front brelt that
 * redirects every client to a target agent and runs the client's scripts with a qzcl package, and
 * a raw TCF client of that front. Needs no GoogleTest. */
#ifndef SCRIPTING_TESTS_SCRIPT_FRONT_H
#define SCRIPTING_TESTS_SCRIPT_FRONT_H

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "brelt_fixture.h"

namespace script_front {

using brelt_test::Client;
using brelt_test::Message;
using brelt_test::Process;

constexpr const char * kService = "ZEDIRavuro";

/* Starts front as a brelt on a free port of 127.0.0.1 that redirects every client to the agent
 * listening on target_port; extra arguments follow. */
inline bool start_front(Process & front, int target_port, const std::vector<std::string> & extra = {}) {
    std::vector<std::string> args = {"-r", "TCP:127.0.0.1:" + std::to_string(target_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return front.start_server(args);
}

/* For the benchmarks: a target brelt and a front before it that logs nothing, with the qzcl
 * package found in package_dir. */
inline bool start_servers(Process & target, Process & front, const char * package_dir) {
    setenv("OKAP_PYTHON_PATH", package_dir, 1);
    return target.start_server() && start_front(front, target.port, {"-l", "0"});
}

struct FrontClient {
    Client wire;
    std::string hello;   /* the services of the front's Hello */
    std::string failure; /* why open() failed */
    int last_token = 0;

    /* Connects and exchanges Hellos. Locator events of the front (a peer's heartbeat) may come
     * before its Hello, which comes once the front connected onward and heard the target: a
     * loaded machine may take long for that, so the wait is generous. */
    bool open(int port, int hello_wait_ms = 60000) {
        if (!wire.connect_tcp(port)) return failed("connect: " + std::string(strerror(errno)));
        if (!wire.hello("[]")) return failed("sending the Hello: " + std::string(strerror(errno)));
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            Message m = wire.read(hello_wait_ms);
            if (!m.ok) return failed("no Hello after " + waited_ms(start) + " ms (time-out or connection closed)");
            if (m.eos) return failed("the front ended the connection after " + waited_ms(start) + " ms");
            if (m.at(0) != "E") return failed("a message other than an event before the Hello: " + m.at(0));
            if (m.at(2) != "Hello") continue;
            hello = m.at(3);
            return true;
        }
    }

    std::string next_token() { return std::to_string(++last_token); }

    /* Sends a command; its token, or "" when it could not be sent. */
    std::string send(const std::string & service, const std::string & name, std::initializer_list<std::string> args = {}) {
        std::string token = next_token();
        return wire.command(token, service, name, args) ? token : "";
    }

    /* A command and its reply (events before it are skipped); the message is not ok when no reply
     * came within wait_ms or the connection ended. */
    Message call(const std::string & service, const std::string & name, std::initializer_list<std::string> args = {},
                 int wait_ms = brelt_test::kWaitMs) {
        std::string token = send(service, name, args);
        if (token.empty()) return Message{};
        return wire.read_reply(token, wait_ms);
    }

    /* A text property of the service (such as the ids of the client's script streams); "" when
     * it is absent. */
    std::string property(const std::string & name) {
        std::string props = call(kService, "getProperties").at(3);
        std::string key = "\"" + name + "\":\"";
        size_t at = props.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        size_t end = props.find('"', at);
        return end == std::string::npos ? "" : props.substr(at, end - at);
    }

private:
    bool failed(const std::string & what) {
        failure = what;
        return false;
    }

    static std::string waited_ms(std::chrono::steady_clock::time_point since) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
        return std::to_string(ms.count());
    }
};

} // namespace script_front

#endif
