/* libpondel.so.1: its soname and the names it exports, which are the API and nothing else. */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "registry_fixture.h"

namespace {

// Comparing whole sets catches both directions: a helper that leaks out of the library and an API
// name that is no longer exported.
TEST(Pondel, ExportsExactlyTheApi)
{
    std::string out;
    ASSERT_TRUE(qmctest::runCommand({"/usr/bin/nm", "-D", "--defined-only", QMC_MGR_PONDEL_PATH}, &out)) << out;
    std::set<std::string> exported;
    std::istringstream in(out);
    std::string addr, kind, name;
    // Each nm line gives three words: address, type letter and name. Undefined symbols have no
    // address and would shift the triples, which --defined-only prevents.
    while (in >> addr >> kind >> name)
        exported.insert(name);
    // The type letter is dropped, so variables such as qmcMgrLibFuncs are listed alongside
    // functions.
    const std::set<std::string> api = {
        "qmcRegistryCtxCreate",  "qmcRegistryCtxDelete",      "qmcRegistryCtxUserNameSet",
        "qmcRegistryCtxUserPwdSet", "qmcRegistryCtxSecureSet", "qmcRegistryCtxVerboseSet",
        "qmcRegistryCtxImageSet", "qmcImagePull",             "qmcManifestListGet",
        "qmcImageTagsGet",       "qmcRegistryCtxErrorStrGet", "qmcErrnoStrGet",
        "qmcMgrCredGetFromStdin", "qmcMgrEnable",             "qmcMgrLibFuncs",
        "_qmcMgrVerboseFlag",     "errnoGet",                 "errnoSet",
    };
    EXPECT_EQ(exported, api);
}

TEST(Pondel, SonameIsLibpondelSo1)
{
    std::string out;
    ASSERT_TRUE(qmctest::runCommand({"/usr/bin/objdump", "-p", QMC_MGR_PONDEL_PATH}, &out)) << out;
    // The run of blanks is objdump's column padding and has to match exactly.
    EXPECT_NE(out.find("SONAME               libpondel.so.1"), std::string::npos) << out;
}

} // namespace
