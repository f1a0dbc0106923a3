/* A program linked the way a kernel image links the manager: the relocatable kernel object qmcMgrLib.o
 * and the kernel builds of the transfer, header, cloud-registry and binding modules. It finds the
 * manager only through the function table its priority-70 initialiser installed, and pulls an image
 * from a registry on 127.0.0.1 with it. */
#include <gtest/gtest.h>

#include "qmcMgrLib.h"
#include "registry_fixture.h"

namespace {

TEST(KernelObject, InitialiserInstalledTheFunctionTable)
{
    ASSERT_NE(qmcMgrLibFuncs, nullptr);
    EXPECT_NE(qmcMgrLibFuncs->imagePull, nullptr);
}

TEST(KernelObject, PullsAnImageThroughTheFunctionTable)
{
    ASSERT_NE(qmcMgrLibFuncs, nullptr);
    qmctest::RegistryServer reg(qmctest::RegistryMode::Plain);
    ASSERT_TRUE(reg.ok()) << reg.error();
    ASSERT_TRUE(reg.pushImage("team/app", "1.0", qmctest::ImageSpec())) << reg.error();

    qmctest::TempDir store;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    setenv("QMC_IMAGE_PATH", store.path().c_str(), 1);
    IMAGE_INFO info{};
    /* Insecure: the first attempt speaks TLS to the plain registry, the retry plain HTTP. */
    STATUS status = qmcMgrLibFuncs->imagePull((reg.host() + "/team/app:1.0").c_str(), nullptr, nullptr, TRUE,
                                              FALSE, &info);
    int err = errnoGet();
    ASSERT_EQ(chdir(cwd), 0);
    unsetenv("QMC_IMAGE_PATH");
    ASSERT_EQ(status, OK) << std::hex << err;
    EXPECT_STREQ(info.image_name, "app");
    EXPECT_STREQ(info.image_tag, "1.0");
    EXPECT_EQ(std::string(info.image_path), store / "app");
    EXPECT_EQ(_qmcMgrVerboseFlag, 0);

    std::string out;
    EXPECT_TRUE(qmctest::runCommand({"/usr/bin/python3", qmctest::fixtureScript("pull_layout_check.py"),
                                     store / "app"},
                                    &out))
        << out;
}

} // namespace
