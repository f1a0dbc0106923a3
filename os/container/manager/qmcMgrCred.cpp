/* qmcMgrCred: the credential prompt - prints a prompt, reads one line from standard input with the
 * terminal's echo switched off, and switches the echo back on. */
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "qmcMgrLib.h"
#include "quilmar.h"

extern "C" STATUS qmcMgrCredGetFromStdin(char *cred, size_t cred_size, const char *prompt)
{
    if (cred == nullptr || cred_size == 0)
        return ERROR;
    printf("%s", prompt != nullptr ? prompt : "");
    fflush(stdout);

    int options = qlIoctl(0, QL_FIOGETOPTIONS, 0);
    if (options == -1)
        return ERROR;
    if (qlIoctl(0, QL_FIOSETOPTIONS, options & ~QL_OPT_ECHO) == -1)
        return ERROR;

    STATUS status = ERROR;
    /* fgets counts in int: a larger buffer is used up to that size. */
    int size = cred_size > (size_t)INT_MAX ? INT_MAX : (int)cred_size;
    if (fgets(cred, size, stdin) != nullptr) {
        /* Only one line-end character goes: a line ending in "\r\n" keeps its '\r'. */
        size_t len = strlen(cred);
        if (len > 0 && (cred[len - 1] == '\n' || cred[len - 1] == '\r'))
            cred[len - 1] = '\0';
        status = OK;
    }
    /* The user's Enter was not echoed. */
    printf("\n");
    fflush(stdout);
    qlIoctl(0, QL_FIOSETOPTIONS, options);
    return status;
}
