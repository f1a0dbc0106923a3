/* A client's set-up at its first command when its CTcf module cannot be made. The client talks to
 * the ZEDIRavuro service in this process, over in-memory channels that the proxy joins; a step of
 * the module's making fails on demand through Python functions wrapped at link time. The command
 * must fail with an error reply and leave the client as it was (no interpreter kept), the next
 * command must set the client up afresh, and the client's end must leave no interpreter or
 * thread behind. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>

#include "channel_mem.h"
#include "client_info.h"
#include "ctcf_module.h"
#include "memory.h"
#include "okaptest/process_usage.h"
#include "okaptest/raw_wire.h"
#include "protocol.h"
#include "proxy.h"
#include "qzcl_script_service.h"
#include "script_fixture.h"

extern "C" {
PyObject * __real_PyModule_Create2(PyModuleDef * def, int api);
PyObject * __wrap_PyModule_Create2(PyModuleDef * def, int api);
PyObject * __real_PyImport_ImportModule(const char * name);
PyObject * __wrap_PyImport_ImportModule(const char * name);
}

namespace {

/* The step of the CTcf module's making that fails, once, the next time it is taken. */
enum class Refusal { None, ModuleObject, GreenletImport };
Refusal refusal = Refusal::None;

bool take_refusal(Refusal step) {
    if (refusal != step) return false;
    refusal = Refusal::None;
    return true;
}

} // namespace

PyObject * __wrap_PyModule_Create2(PyModuleDef * def, int api) {
    if (strcmp(def->m_name, "CTcf") == 0 && take_refusal(Refusal::ModuleObject)) return PyErr_NoMemory();
    return __real_PyModule_Create2(def, api);
}

/* The greenlet import is the module's last step, taken once its classes are made. */
PyObject * __wrap_PyImport_ImportModule(const char * name) {
    if (strcmp(name, "greenlet") == 0 && take_refusal(Refusal::GreenletImport)) return PyErr_NoMemory();
    return __real_PyImport_ImportModule(name);
}

namespace {

using wire_test::msg;

/* What the channel wrote since the last call. */
std::string take_output(MemChannel * mc) {
    size_t size = 0;
    char * data = mem_channel_take_output(mc, &size);
    std::string bytes(data != nullptr ? data : "", size);
    loc_free(data);
    return bytes;
}

/* A step of the module's making that fails. */
struct Case {
    const char * step;
    Refusal refusal;
};
void PrintTo(const Case & c, std::ostream * os) { *os << c.step; }

/* One client of the service: a host channel joined by the proxy to a target channel whose agent
 * has said Hello. */
class ClientSetUp : public ScriptTest, public ::testing::WithParamInterface<Case> {
protected:
    static void SetUpTestSuite() {
        setenv(QZCL_PATH_ENV, QZCL_PACKAGE_DIR, 1);
        init_event_queue();
        static ProtocolContext * server_protocol = protocol_alloc(); /* the server's, kept for the run */
        init_qzcl_script_service(server_protocol);
        /* The runtime starts with the first interpreter; what it keeps is no client's. */
        PythonInterp * first = interp_create();
        ASSERT_NE(first, nullptr) << errno_to_str(errno);
        interp_destroy(first);
    }

    void SetUp() override {
        ScriptTest::SetUp();
        interps_before_ = python_interp_count();
        threads_before_ = okaptest::processUsage(getpid()).threads;
        host_ = mem_channel_new(1);
        target_ = mem_channel_new(0);
        channel_start(host());
        proxy_open(host(), mem_channel_of(target_));
        std::string hello = msg({"E", "Locator", "Hello", "[]"});
        mem_channel_feed(target_, hello.data(), hello.size());
        ASSERT_TRUE(run_loop_until([&] { return client() != nullptr; }));
        take_output(host_);
    }

    void TearDown() override {
        refusal = Refusal::None;
        if (host() != nullptr && host()->state != CHANNEL_DISCONNECTED) leave();
        run_loop_until([&] { return mem_channel_deleted(host_) && mem_channel_deleted(target_); });
        mem_channel_dispose(host_);
        mem_channel_dispose(target_);
        ScriptTest::TearDown();
    }

    TcfChannel * host() { return mem_channel_of(host_); }
    ClientInfo * client() { return client_info_find(host()); }

    /* Sends the command; the reply's fields after its token, or "" when none came. */
    std::string command(const char * name, const std::string & args, const std::string & token) {
        std::string bytes = args.empty() ? msg({"C", token, QZCL_SERVICE_NAME, name})
                                         : msg({"C", token, QZCL_SERVICE_NAME, name, args});
        mem_channel_feed(host_, bytes.data(), bytes.size());
        std::string head = std::string("R\0", 2) + token + std::string("\0", 1);
        std::string out;
        run_loop_until([&] {
            out += take_output(host_);
            return out.find(head) != std::string::npos || mem_channel_deleted(host_);
        });
        size_t at = out.find(head);
        return at == std::string::npos ? std::string() : out.substr(at + head.size());
    }

    /* The client's end of stream: the client leaves. */
    void leave() {
        mem_channel_feed_eof(host_);
        run_loop_until([&] { return client_info_find(host()) == nullptr; });
    }

    /* Once the client left: its interpreter has ended and its interpreter thread is gone. */
    void expect_nothing_left() {
        EXPECT_TRUE(run_loop_until([&] { return python_interp_count() == interps_before_; }))
            << python_interp_count() << " interpreters, " << interps_before_ << " before the client";
        okaptest::ProcessUsage usage = okaptest::waitForUsage(
            getpid(), [&](const okaptest::ProcessUsage & u) { return u.threads <= threads_before_; }, 10);
        EXPECT_LE(usage.threads, threads_before_);
    }

    MemChannel * host_ = nullptr;
    MemChannel * target_ = nullptr;
    int interps_before_ = 0;
    int threads_before_ = 0;
};

/* cancel answers a failed set-up with an error reply and the client stays. */
TEST_P(ClientSetUp, AFailedCtcfModuleLeavesNoInterpreterAndTheNextCommandSetsUpAfresh) {
    refusal = GetParam().refusal;
    std::string failed = command("cancel", "\"x\"", "1");
    EXPECT_EQ(refusal, Refusal::None) << "the step was not taken";
    EXPECT_NE(std::string::npos, failed.find("Unable to initialize CTcf Python module")) << failed;
    ASSERT_NE(client(), nullptr);
    EXPECT_EQ(client_info_get_interp(client()), nullptr);
    EXPECT_EQ(python_interp_count(), interps_before_);

    /* Set up afresh: qzcl imports CTcf, and the module's classes are kept on the client. */
    std::string again = command("cancel", "\"x\"", "2");
    EXPECT_NE(std::string::npos, again.find("None script with RunID=x is running")) << again;
    ASSERT_NE(client(), nullptr);
    EXPECT_NE(client_info_get_interp(client()), nullptr);
    EXPECT_NE(client_info_get_prop(client(), CTCF_ERRNOERROR_KEY), nullptr);
    EXPECT_EQ(python_interp_count(), interps_before_ + 1);
    /* getState runs on the client's interpreter thread: a reply without error. */
    EXPECT_EQ(command("getState", "", "3").substr(0, 1), std::string("\0", 1));

    leave();
    expect_nothing_left();
}

/* Every command held for the set-up is answered with its failure in the command's own reply,
 * and the client stays without an interpreter; its end leaves nothing. */
TEST_P(ClientSetUp, AFailedSetUpAnswersEveryHeldCommandWithItsError) {
    refusal = GetParam().refusal;
    std::string held = msg({"C", "1", QZCL_SERVICE_NAME, "getState"}) + msg({"C", "2", QZCL_SERVICE_NAME, "run", "[\"pass\"]", "{}"});
    mem_channel_feed(host_, held.data(), held.size());
    std::string out;
    ASSERT_TRUE(run_loop_until([&] {
        out += take_output(host_);
        return out.find(std::string("R\0" "2\0", 4)) != std::string::npos;
    })) << out;
    EXPECT_EQ(refusal, Refusal::None) << "the step was not taken";
    const std::string failure = "\"Format\":\"Unable to initialize CTcf Python module\"}";
    EXPECT_NE(std::string::npos, out.find(std::string("R\0" "1\0", 4) + "{\"Code\":1,")) << out;
    EXPECT_NE(std::string::npos, out.find(failure + std::string("\0null\0\x03\x01", 8))) << "getState: error, null";
    EXPECT_NE(std::string::npos, out.find(failure + std::string("\0null\0null\0\x03\x01", 13))) << "run: error, null, null";
    ASSERT_NE(client(), nullptr);
    EXPECT_EQ(client_info_get_interp(client()), nullptr);
    leave();
    expect_nothing_left();
}

/* The module's own making, for a caller that keeps the interpreter: a failure leaves neither a
 * module in sys.modules nor classes on the client, and the call can be made again. */
TEST_P(ClientSetUp, AFailedCtcfModuleCanBeMadeAgainInTheSameInterpreter) {
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    client_info_set_interp(client(), interp);
    refusal = GetParam().refusal;
    ASSERT_EQ(init_ctcf_module(client()), -1);
    EXPECT_STREQ(errno_to_str(errno), "Unable to initialize CTcf Python module");
    EXPECT_EQ(py_eval(interp, "'CTcf' in __import__('sys').modules"), "False");
    EXPECT_EQ(client_info_get_prop(client(), CTCF_NODATAERROR_KEY), nullptr);
    ASSERT_EQ(init_ctcf_module(client()), 0) << errno_to_str(errno);
    EXPECT_EQ(py_eval(interp, "__import__('CTcf').NoDataError"), "<class 'CTcf.NoDataError'>");
    EXPECT_NE(client_info_get_prop(client(), CTCF_NODATAERROR_KEY), nullptr);
    leave();
    expect_nothing_left();
}

template <int N>
void no_clean_up(ClientInfo *) {}

/* A client whose table of clean-up functions is full gets no module: nothing would release it. */
TEST_F(ClientSetUp, AFullCleanUpTableFailsTheModuleBeforeAnythingIsMade) {
    const ClientDisposeFn fillers[CLIENT_MAX_DISPOSE] = {
        no_clean_up<0>, no_clean_up<1>, no_clean_up<2>,   no_clean_up<3>,   no_clean_up<4>,   no_clean_up<5>,
        no_clean_up<6>, no_clean_up<7>, no_clean_up<8>,   no_clean_up<9>,   no_clean_up<10>,  no_clean_up<11>,
        no_clean_up<12>, no_clean_up<13>, no_clean_up<14>, no_clean_up<15>};
    for (ClientDisposeFn fn : fillers) client_info_add_dispose_listener(client(), fn);
    PythonInterp * interp = make_interp();
    ASSERT_NE(interp, nullptr);
    client_info_set_interp(client(), interp);
    ASSERT_EQ(init_ctcf_module(client()), -1);
    EXPECT_STREQ(errno_to_str(errno), "Too many client dispose listeners");
    EXPECT_EQ(py_eval(interp, "'CTcf' in __import__('sys').modules"), "False");
    EXPECT_EQ(client_info_get_prop(client(), CTCF_NODATAERROR_KEY), nullptr);
    leave();
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Steps, ClientSetUp,
                         ::testing::Values(Case{"ModuleObject", Refusal::ModuleObject},
                                           Case{"GreenletImport", Refusal::GreenletImport}),
                         [](const ::testing::TestParamInfo<Case> & info) { return std::string(info.param.step); });

} // namespace
