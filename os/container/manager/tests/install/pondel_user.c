/* A user of the installed libpondel: a failing call leaves its reason in the error number. */
#include <stdio.h>

#include <qmcMgrLib.h>

int main(void)
{
    REGISTRY_CTX ctx = qmcRegistryCtxCreate();
    if (ctx == NULL) {
        puts("no registry context");
        return 1;
    }
    errnoSet(0);
    STATUS status = qmcRegistryCtxImageSet(ctx, NULL);
    int err = errnoGet();
    qmcRegistryCtxDelete(ctx);
    if (status != ERROR || err != QMC_MGR_ERR_INVALID_ARG) {
        printf("status %d, error number %#x, want %d and %#x\n", status, err, ERROR, QMC_MGR_ERR_INVALID_ARG);
        return 1;
    }
    return 0;
}
