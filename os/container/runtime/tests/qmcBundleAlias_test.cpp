/* "One bundle, one container" without the overlay file system holds for the bundle directory, not
 * for the text that names it: ".", "..", doubled or trailing separators and symbolic links all reach
 * the same directory and are refused while a container uses it. The namespace calls are replaced at
 * link time by bookkeeping (fake_namespaces.cpp); the registry's code is the real one. */
#include "container_fixture.h"

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using qmctest::RegistryTest;

class BundleAlias : public RegistryTest {};

TEST_F(BundleAlias, EveryPathToABundleInUseIsRefused)
{
    std::string b = makeBundle("b", qmctest::validConfig().c_str());
    std::string other = makeBundle("other", qmctest::validConfig().c_str());
    std::string tmp = tmp_.path();
    ASSERT_EQ(symlink(b.c_str(), (tmp + "/link").c_str()), 0);
    ASSERT_EQ(symlink(tmp.c_str(), (tmp + "/up").c_str()), 0);
    ASSERT_EQ(create("a", b), OK);
    struct {
        const char *what;
        std::string path;
    } aliases[] = {
        {"the same text", b},
        {"a trailing separator", b + "/"},
        {"a trailing dot", b + "/."},
        {"a detour through another directory", other + "/../b"},
        {"a doubled separator", tmp + "//b"},
        {"a symbolic link to it", tmp + "/link"},
        {"a symbolic link on the way", tmp + "/up/b"},
    };
    for (const auto &a : aliases)
        EXPECT_EQ(create("alias", a.path), QMC_ERR_BUNDLE_IN_USE) << a.what;
    EXPECT_EQ(state("alias"), QMC_ENODEV) << "nothing was registered";
    EXPECT_EQ(create("c", other), OK) << "another bundle is free";

    ASSERT_EQ(qmcContainerDelete("a", 0), OK);
    EXPECT_EQ(create("alias", tmp + "/up/b/."), OK) << "the bundle is free again";
    EXPECT_EQ(qmcContainerDelete("alias", 0), OK);
    EXPECT_EQ(qmcContainerDelete("c", 0), OK);
}

} // namespace
