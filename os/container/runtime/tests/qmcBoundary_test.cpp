/* Tests of the C interface's edge: with operator new made to fail at every allocation in turn, the
 * exported calls of the client, image and tar paths return their failure value with 12 in errno and
 * the process goes on, and the registry's create and delete leave no container or namespace behind
 * (its namespace calls are fakes that count, fake_namespaces.cpp); and the error numbers given for
 * each kind of exception. */
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

#include "container_fixture.h"
#include "fake_namespaces.h"
#include "layout_fixture.h"
#include "qmcBoundary.h"
#include "qmcProtocol.h"
#include "qmcRuntimeApi.h"
#include "qmcRuntimeService.h"
#include "okaptest/refused_new.h"
#include "qmcUtil.h"


using namespace qmctest;

namespace {

/* One exported call: whether it returned its failure value. */
using Call = std::function<bool()>;

/* Runs call with the first allocation refused, then the second, and so on until a run refuses
 * none. Every run that met a refusal must fail with 12 (or with stepErr, when not 0: the code a
 * step of the call gives any failure of the system call it makes); returns how many did. */
int refuseEachAllocation(const Call &call, const std::string &what, int stepErr = 0)
{
    int runs = 0;
    for (long allowed = 0; allowed < 100000; allowed++) {
        errnoSet(0);
        okaptest::refuseAllocation(allowed, true);
        bool failed = call();
        int err = errnoGet();
        if (okaptest::allowAllocations() == 0)
            return runs;
        runs++;
        EXPECT_TRUE(failed) << what << ": allocation " << allowed << " refused";
        if (err != stepErr || stepErr == 0) {
            EXPECT_EQ(err, QMC_ENOMEM) << what << ": allocation " << allowed << " refused";
        }
    }
    ADD_FAILURE() << what << ": never ran without a refusal";
    return runs;
}

TEST(Boundary, EveryRefusedAllocationFailsTheCallWith12)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    b.addImage({.layers = {std::string(100, 'x')}});
    tartest::Tar t;
    t.dir("d").file("d/f", "content").file("g", std::string(2000, 'g')).end();
    t.save(tmp / "a.tar");
    /* Paths made before any allocation is refused: the calls below allocate nothing of their own. */
    std::string layout = tmp / "img", archive = tmp / "a.tar", outBase = tmp / "out";
    char outDir[512];
    int out = 0;
    struct Case {
        const char *what;
        Call call;
        bool allocates;
    } cases[] = {
        {"qmcImageInfoGet",
         [&] {
             char *text = qmcImageInfoGet(layout.c_str());
             free(text);
             return text == nullptr;
         },
         true},
        {"qmcUtilUntar",
         [&] {
             snprintf(outDir, sizeof outDir, "%s%d", outBase.c_str(), out++);
             return qmcUtilUntar(archive.c_str(), outDir) != OK;
         },
         false},
        {"qmcList",
         [] {
             char *text = qmcList();
             free(text);
             return text == nullptr;
         },
         false},
        {"qmcState",
         [] {
             char *text = qmcState("c1");
             free(text);
             return text == nullptr;
         },
         false},
        {"qmcDaemonIsAlive", [] { return qmcDaemonIsAlive() == FALSE; }, false},
        {"qmcCreate", [&] { return qmcCreate("c1", layout.c_str(), 0, nullptr) != OK; }, false},
    };
    for (const Case &c : cases) {
        int runs = refuseEachAllocation(c.call, c.what);
        if (c.allocates) {
            EXPECT_GT(runs, 0) << c.what << " made no allocation to refuse";
        }
    }
}

class RegistryBoundary : public RegistryTest {};

/* The bundle names volumes, whose container paths the registry works out when it mounts them and
 * again when it unmounts them. */
TEST_F(RegistryBoundary, RefusedAllocationsLeaveNoContainerOrNamespaceBehind)
{
    std::string volumes = R"("mounts":[{"destination":"/data/../cache"},{"source":"/logs"}])";
    std::string bundle = makeBundle("b", validConfig(volumes).c_str());
    /* the configuration's read fails with 12 like any other, which the create reports as its own */
    int runs = refuseEachAllocation([&] { return qmcContainerCreate("c", bundle.c_str(), 0, nullptr) != OK; },
                                    "qmcContainerCreate", QMC_ERR_RUNTIME_CONFIG_LOAD);
    EXPECT_GT(runs, 0) << "the create made no allocation to refuse";
    EXPECT_EQ(state("c"), OK) << "the run without a refusal made the container";
    EXPECT_EQ(fakeNamespacesLive(), 1) << "a create that met a refusal left its namespace";

    /* A delete needs no memory of its own: one that meets a refusal still ends the container. */
    for (long allowed = 0;; allowed++) {
        okaptest::refuseAllocation(allowed, true);
        int rc = result(qmcContainerDelete("c", 0));
        long refused = okaptest::allowAllocations();
        EXPECT_EQ(rc, OK) << "allocation " << allowed << " refused";
        EXPECT_EQ(fakeNamespacesLive(), 0) << "allocation " << allowed << " refused";
        if (refused == 0 || rc != OK)
            break;
        ASSERT_EQ(create("c", bundle), OK);
    }
}

/* The daemon serves requests one after another in one task: a request during which an allocation
 * is refused lets no exception out, which would end the task and leave "/qmc" unserved, and is
 * answered unless the refusal hit the opening of the reply queue itself; the next request is served
 * as usual. The request's process id is new to the daemon, so it also starts tracking its client. */
TEST_F(RegistryBoundary, ARequestThatMeetsARefusedAllocationFailsAlone)
{
    char name[QMC_MSG_NAME_SIZE] = {};
    ASSERT_EQ(qmcReplyQueueName(name, sizeof name, getpid()), OK);
    mq_attr attr{};
    attr.mq_maxmsg = 1;
    attr.mq_msgsize = QMC_MSG_SIZE;
    mqd_t replies = mq_open(name, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
    ASSERT_NE(replies, static_cast<mqd_t>(-1)) << name << ": " << strerror(errno);
    const std::string text = R"({"containerId":"c"})";
    char frame[QMC_MSG_SIZE];
    size_t size = qmcFrameWrite(frame, sizeof frame, name, QMC_STATE, text.data(), text.size());
    ASSERT_NE(size, 0u);
    long refusals = 0, answered = 0;
    char reply[QMC_MSG_SIZE];
    for (long refused = 0;; refused++) {
        okaptest::refuseAllocation(refused);
        bool thrown = false;
        try {
            qmcMessageProcess(frame, size);
        } catch (...) {
            thrown = true;
        }
        long met = okaptest::allowAllocations();
        EXPECT_FALSE(thrown) << "allocation " << refused << " refused";
        bool replied = mq_receive(replies, reply, sizeof reply, nullptr) > 0;
        if (met == 0) {
            EXPECT_TRUE(replied) << "a request served without a refusal is answered";
            break;
        }
        refusals++;
        answered += replied;
    }
    EXPECT_GT(refusals, 0) << "serving made no allocation to refuse";
    EXPECT_GT(answered, 0) << "no request that met a refusal was answered";
    mq_close(replies);
    mq_unlink(name);
}

TEST(Boundary, ErrorNumberOfEachKindOfException)
{
    struct Case {
        const char *what;
        std::function<void()> raise;
        int want;
    } cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, QMC_ENOMEM},
        {"length_error", [] { std::string().reserve(std::string().max_size() + 1); }, QMC_ENOMEM},
        {"thread creation", [] { throw std::system_error(EAGAIN, std::system_category()); }, EAGAIN},
        {"generic", [] { throw std::system_error(std::make_error_code(std::errc::too_many_files_open)); }, EMFILE},
        {"other category", [] { throw std::system_error(std::make_error_code(std::future_errc::no_state)); }, EIO},
        {"conversion", [] { (void)std::stoi("x"); }, QMC_EINVAL},
        {"runtime_error", [] { throw std::runtime_error("x"); }, EIO},
        {"not an exception class", [] { throw 1; }, EIO},
    };
    for (const Case &c : cases) {
        errnoSet(0);
        int got = 0;
        try {
            c.raise();
        } catch (...) {
            got = qmc::failFromException(-1);
        }
        EXPECT_EQ(got, -1) << c.what;
        EXPECT_EQ(errnoGet(), c.want) << c.what;
    }
}

} // namespace
