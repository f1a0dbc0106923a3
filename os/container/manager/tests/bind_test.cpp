/* The function table as a consumer finds it: libpondel.so.1 loaded with dlopen, its initialiser
 * having installed qmcMgrLibFuncs, and a pull made only through the table. */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pull_support.h"

namespace {

namespace fs = std::filesystem;

/* libpondel.so.1 of this build, loaded privately. */
class Library {
public:
    Library()
    {
        // readlink does not terminate what it writes, so one byte of the buffer is held back for
        // the terminator added below. If the link cannot be read, handle_ stays null and ok()
        // reports false.
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = '\0';
            // Going up two levels drops the program name and then its directory: a test at
            // build/tests/bind_test looks for build/libpondel.so.1.
            path_ = fs::path(exe).parent_path().parent_path() / "libpondel.so.1";
            // RTLD_LOCAL keeps the library's symbols out of the global scope, so the tests have to
            // reach them through dlsym. RTLD_NOW makes an unresolved function fail here instead of
            // at its first call.
            handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    }
    ~Library()
    {
        if (handle_ != nullptr)
            dlclose(handle_);
    }
    void *sym(const char *name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }
    std::string error() const { return path_ + ": " + (handle_ ? "" : dlerror()); }
    bool ok() const { return handle_ != nullptr; }

private:
    std::string path_;
    void *handle_ = nullptr;
};

TEST(FunctionTable, InstalledWhenTheLibraryIsLoaded)
{
    Library lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    // dlsym returns the address of the variable, hence the double pointer: the outer level shows
    // that the symbol is exported, the inner one that the initialiser filled it in.
    auto funcs = static_cast<QMC_MGR_LIB_FUNCS **>(lib.sym("qmcMgrLibFuncs"));
    ASSERT_NE(funcs, nullptr);
    ASSERT_NE(*funcs, nullptr);
    EXPECT_NE((*funcs)->imagePull, nullptr);
    /* qmcMgrEnable is the symbol a program references to link the core. */
    EXPECT_NE(lib.sym("qmcMgrEnable"), nullptr);
}

TEST(FunctionTable, InvalidReferenceFailsSilentlyAndLeavesTheFlagOff)
{
    Library lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    auto funcs = *static_cast<QMC_MGR_LIB_FUNCS **>(lib.sym("qmcMgrLibFuncs"));
    auto flag = static_cast<BOOL *>(lib.sym("_qmcMgrVerboseFlag"));
    ASSERT_NE(flag, nullptr);
    pulltest::Store store;
    std::string output;
    STATUS status;
    int err;
    {
        pulltest::CaptureOutput cap;
        // Cleared first so that the code read after the call can only come from the call.
        errnoSet(0);
        /* The repository is 256 characters long. */
        status = funcs->imagePull(("reg.example:5000/" + std::string(256, 'a')).c_str(), nullptr, nullptr, FALSE, FALSE,
                                  nullptr);
        err = errnoGet();
        output = cap.text();
    }
    EXPECT_EQ(status, ERROR);
    EXPECT_EQ(err, QMC_MGR_ERR_INVALID_ARG);
    EXPECT_EQ(output, "");
    EXPECT_EQ(*flag, 0);
    EXPECT_TRUE(fs::is_empty(store.path()));
}

TEST(FunctionTable, InsecurePullRetriesOverPlainHttpAndResetsTheFlag)
{
    Library lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    auto funcs = *static_cast<QMC_MGR_LIB_FUNCS **>(lib.sym("qmcMgrLibFuncs"));
    auto flag = static_cast<BOOL *>(lib.sym("_qmcMgrVerboseFlag"));
    qmctest::RegistryServer reg(qmctest::RegistryMode::Plain);
    ASSERT_TRUE(reg.ok()) << reg.error();
    pulltest::Layout lay;
    ASSERT_TRUE(lay.ok() && lay.image("q", "quilmar", "amd64")) << lay.error();
    std::string out;
    ASSERT_TRUE(pulltest::push(reg, lay, "q", "team/app:7", {}, &out)) << out;

    pulltest::Store store;
    std::string ref = reg.host() + "/team/app:7";
    // The same reference is pulled twice from a server that speaks plain HTTP. Without the
    // insecure argument the https attempt is final and the pull fails; with it, a second attempt
    // over http succeeds.
    struct Case {
        BOOL insecure;
        STATUS status;
    } cases[] = {{FALSE, ERROR}, {TRUE, OK}};
    for (const Case &c : cases) {
        *flag = 1; /* set by the caller: the command leaves it 0 */
        IMAGE_INFO info{};
        std::string output;
        STATUS status;
        {
            pulltest::CaptureOutput cap;
            status = funcs->imagePull(ref.c_str(), nullptr, nullptr, c.insecure, FALSE, &info);
            output = cap.text();
        }
        EXPECT_EQ(status, c.status) << c.insecure << "\n" << output;
        EXPECT_EQ(*flag, 0);
        /* Progress is printed whatever the verbose argument says. */
        EXPECT_NE(output.find("Trying to pull team/app from https://" + reg.host() + "/v2/"), std::string::npos)
            << output;
        // The retry shows in the output as a second line of the same form with the other scheme,
        // so its absence in the first case proves that a secure pull does not fall back.
        bool retried = output.find("Trying to pull team/app from http://") != std::string::npos;
        EXPECT_EQ(retried, c.insecure == TRUE) << output;
        // For team/app:7 the name is the last path component, app, the tag is 7, and the image
        // lies in the store under app, without the team prefix.
        if (c.status == OK) {
            EXPECT_STREQ(info.image_name, "app");
            EXPECT_STREQ(info.image_tag, "7");
            EXPECT_EQ(std::string(info.image_path), store / "app");
            EXPECT_TRUE(pulltest::layoutCheck(store / "app", &out)) << out;
        }
    }
}

} // namespace
