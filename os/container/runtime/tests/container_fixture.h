/* container_fixture.h - what the registry tests share: hand-written bundles in a private store, and
 * the registry's error numbers as results. */
#ifndef QMC_TEST_CONTAINER_FIXTURE_H
#define QMC_TEST_CONTAINER_FIXTURE_H

#include <string>

#include <gtest/gtest.h>

#include "qmcContainerLib.h"
#include "unpack_fixture.h"

namespace qmctest {

/* A config.json the registry accepts, with a root of "rootfs" in the bundle. */
inline std::string validConfig(const std::string &extra = "")
{
    return R"({"ociVersion":"1.0.0","process":{"args":["/bin/app"],"cwd":"/"},"root":{"path":"rootfs"})" +
           (extra.empty() ? "" : "," + extra) + "}";
}

/* OK, or the error number the call left. */
inline int result(STATUS rc)
{
    return rc == OK ? OK : errnoGet();
}

class RegistryTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        ASSERT_EQ(qmcContainerInit(), OK);
    }

    /* A bundle directory with "rootfs" and, unless config is NULL, "config.json". */
    std::string makeBundle(const std::string &name, const char *config)
    {
        std::string dir = tmp_ / name;
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/rootfs").c_str(), 0755);
        if (config)
            writeFile(dir + "/config.json", config);
        return dir;
    }

    int create(const std::string &id, const std::string &bundle)
    {
        errnoSet(0);
        return result(qmcContainerCreate(id.c_str(), bundle.c_str(), 0, nullptr));
    }

    int state(const std::string &id, CONTAINER_STATE *st = nullptr)
    {
        CONTAINER_STATE local;
        errnoSet(0);
        return result(qmcContainerStateGet(id.c_str(), st ? st : &local));
    }
};

} // namespace qmctest

#endif /* QMC_TEST_CONTAINER_FIXTURE_H */
