/* A list of a thousand containers, far more than one message and than the former 64 KB reply limit,
 * reaches the client whole. The daemon task runs in a child of this test, in a private IPC
 * namespace; its namespace calls are replaced at link time by bookkeeping (fake_namespaces.cpp), so
 * a thousand creates cost no holder processes while everything else of create, list and delete is
 * the real code. */
#include "container_fixture.h"
#include "daemon_fixture.h"

#include "qmcRuntimeApi.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "okaptest/child_process.h"

namespace {

constexpr int kContainers = 1000;

struct FreeText {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;
using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::string idOf(int i)
{
    char id[16];
    snprintf(id, sizeof id, "c%04d", i);
    return id;
}

class LongList : public qmctest::RegistryTest {
protected:
    void SetUp() override
    {
        QMC_NEED_PRIVATE_IPC(false);
        qmctest::RegistryTest::SetUp();
        ASSERT_TRUE(daemon_.run([] { return qmcDaemonTask() == OK ? 0 : 1; }));
        ASSERT_TRUE(qmctest::waitFor([] { return qmcDaemonIsAlive() == TRUE; }, 10));
    }

    okaptest::ChildProcess daemon_;
};

TEST_F(LongList, AThousandContainersAreListedWholeAndInIdOrder)
{
    for (int i = kContainers - 1; i >= 0; i--) {
        std::string bundle = makeBundle("b" + std::to_string(i), qmctest::validConfig().c_str());
        ASSERT_EQ(qmcCreate(idOf(i).c_str(), bundle.c_str(), 0, nullptr), OK) << i << ": " << errnoGet();
    }
    errnoSet(0);
    Text list(qmcList());
    ASSERT_TRUE(list) << "errno " << errnoGet();
    Json parsed(cJSON_Parse(list.get()), &cJSON_Delete);
    ASSERT_TRUE(cJSON_IsArray(parsed.get()));
    ASSERT_EQ(cJSON_GetArraySize(parsed.get()), kContainers);
    EXPECT_GT(strlen(list.get()), 65535u) << "longer than a reply could be before";
    int i = 0;
    for (const cJSON *st = parsed->child; st != nullptr; st = st->next, i++) {
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(st, "id");
        const cJSON *bundle = cJSON_GetObjectItemCaseSensitive(st, "bundle");
        ASSERT_TRUE(cJSON_IsString(id) && cJSON_IsString(bundle)) << i;
        EXPECT_EQ(std::string(id->valuestring), idOf(i));
        EXPECT_EQ(std::string(bundle->valuestring), tmp_ / ("b" + std::to_string(i)));
    }
    for (i = 0; i < kContainers; i++)
        ASSERT_EQ(qmcDelete(idOf(i).c_str(), 0), OK) << i;
    list.reset(qmcList());
    EXPECT_STREQ(list.get(), "[]");
}

} // namespace
