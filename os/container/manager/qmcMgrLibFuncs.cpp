/* qmcMgrLibFuncs: the function table of the manager's core module and its load-time entry. Consumers
 * that hold only the binding (qmcMgrLibBind.cpp) reach a complete pull through qmcMgrLibFuncs, which
 * the initialiser installs in priority 70 of the init array.
 *
 * Also built into the kernel object: no exceptions, no RTTI, nothing from the C++ runtime library. */
#include "qlGuard.h"
#include "qmcMgrLibPullP.h"

extern "C" {

/* One complete pull from arguments, reached through qmcMgrLibFuncs. Progress is always printed; the
 * verbose flag is 0 again when it returns. */
static STATUS qmcImagePullCmd(const char *imageName, const char *userName, const char *userPwd,
                              BOOL insecureAccess, BOOL verbose, IMAGE_INFO *imageInfo)
{
    REGISTRY_CTX ctx = qmcRegistryCtxCreate();
    STATUS status = ctx == nullptr ? ERROR : OK;
    if (status == OK)
        status = qmcRegistryCtxImageSet(ctx, imageName);
    if (status == OK && userName != nullptr)
        status = qmcRegistryCtxUserNameSet(ctx, userName);
    if (status == OK && userPwd != nullptr)
        status = qmcRegistryCtxUserPwdSet(ctx, userPwd);
    if (status == OK) {
        qmcRegistryCtxSecureSet(ctx, insecureAccess ? FALSE : TRUE);
        qmcRegistryCtxVerboseSet(ctx, verbose);
        _qmcMgrVerboseFlag = 1;
        status = qmcImagePull(ctx, imageInfo);
    }
    QlErrnoKeep keep;
    _qmcMgrVerboseFlag = 0;
    qmcRegistryCtxDelete(ctx);
    return status;
}

static QMC_MGR_LIB_FUNCS qmcMgr_lib_funcs = {qmcImagePullCmd};

void qmcMgrEnable(void) {}

/* Installs the function table at load, in priority 70, before initialisers of higher numbers. */
void _STI__70__qmcMgrLibInit(void)
{
    qmcMgrLibFuncs = &qmcMgr_lib_funcs;
}

} // extern "C"

/* The initialiser's entry in the priority-70 part of the init array (placed by hand: the compiler
 * reserves constructor priorities up to 100 and warns about them). */
__attribute__((section(".init_array.00070"), used)) static void (*const qmcMgrLibInitEntry)(void) =
    _STI__70__qmcMgrLibInit;
