/* A user of the installed libtessor: a failing call leaves its reason in the error number. */
#include <stdio.h>

#include <qmcRuntimeApi.h>

int main(void)
{
    errnoSet(0);
    if (qmcUnpack("/nonexistent/bundle", "/nonexistent/layout", NULL, 0, NULL) != ERROR) {
        puts("unpacking a missing layout succeeded");
        return 1;
    }
    int err = errnoGet();
    if (err != QMC_ERR_OCI_LAYOUT_NOT_FOUND) {
        printf("error number %#x, want %#x\n", err, QMC_ERR_OCI_LAYOUT_NOT_FOUND);
        return 1;
    }
    return 0;
}
