/* qmcMgrUtil: texts of the manager's error numbers. */
#include "qmcMgrUtil.h"

#include <string.h>

#include "qmcMgrPrint.h"
#include "quilmar.h"

extern "C" {

// Turns error numbers into text: qmcErrnoStrGet scans this table from the front and hands a number
// it doesn't list, such as a plain errno value, to strerror_s.
const QMC_MGR_UTIL_ERROR qmcMgrUtilErrorTable[] = {
    {0, "No error"},
    {QMC_MGR_ERR_CURL, "Curl operation failed"},
    {QMC_MGR_ERR_HTTP_RESPONSE, "HTTP response code is not OK"},
    {QMC_MGR_ERR_TOKEN, "Token fetch failed"},
    {QMC_MGR_ERR_AUTH_HEADER, "HTTP response authentication header is invalid"},
    {QMC_MGR_ERR_INTEGRITY, "File integrity check failed"},
    {QMC_MGR_ERR_PLATFORM_NOT_FOUND, "Quilmar OS or specified architecture not found in manifest list"},
    {QMC_MGR_ERR_OCI_TRANSFORM, "Transform the downloaded image to OCI format failed"},
    {QMC_MGR_ERR_INVALID_ARG, "Invalid argument"},
    {QMC_MGR_ERR_MANIFEST_PARSE, "Manifest or manifest list parse failed"},
    {QMC_MGR_ERR_TAGS_PARSE, "Image tags parse failed"},
    {QMC_MGR_ERR_JSON_LOAD, "Json load failed"},
    {QMC_MGR_ERR_NO_MEMORY, "No memory"},
};

// Counted here because the header declares the array without a bound, so sizeof can't be applied
// to it in other modules.
const size_t qmcMgrUtilErrorTableSize = sizeof qmcMgrUtilErrorTable / sizeof qmcMgrUtilErrorTable[0];

STATUS qmcErrnoStrGet(int err, char *errbuf, size_t errbuf_len)
{
    if (errbuf == NULL || errbuf_len < 2) {
        qmcMgrErr("invalid errbuf or errbuf_len\n");
        return ERROR;
    }
    memset(errbuf, 0, errbuf_len);
    for (size_t i = 0; i < qmcMgrUtilErrorTableSize; ++i) {
        if (qmcMgrUtilErrorTable[i].errCode == err) {
            // The copy stops one byte short and the memset left that byte zero, so a cut text
            // stays terminated: with errbuf_len 5, "Invalid argument" comes out as "Inva".
            strncpy(errbuf, qmcMgrUtilErrorTable[i].errMsg, errbuf_len - 1);
            return OK;
        }
    }
    strerror_s(errbuf, errbuf_len, err);
    return OK;
}

} // extern "C"
