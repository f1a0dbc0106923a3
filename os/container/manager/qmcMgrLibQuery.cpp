/* qmcMgrLibQuery: the two read-only registry queries of the manager's core module - the manifest list
 * of a tag and the tag list of a repository, each written as indented JSON into the caller's buffer.
 *
 * Also built into the kernel object: no exceptions, no RTTI, nothing from the C++ runtime library. */
#include <stdlib.h>
#include <string.h>

#include <jansson.h>

#include "qlGuard.h"
#include "qmcMgrLibPullP.h"

namespace {

constexpr size_t kQueryClearMax = 8192;

using JsonRef = QlOwner<json_t, json_decref>;
using MallocRef = QlMalloced<void>;

/* Copies text into the caller's buffer, cut to its length minus one. */
void queryOutputCopy(char *out, size_t outLen, const char *text)
{
    size_t n = strlen(text);
    if (n > outLen - 1)
        n = outLen - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

void queryOutputClear(char *out, size_t outLen)
{
    memset(out, 0, outLen < kQueryClearMax ? outLen : kQueryClearMax);
}

/* Dumps a captured JSON body with an indentation of 4 into the buffer. The parse failure reports
 * 0xe0000b; dump failures report dumpErr. */
STATUS queryJsonDump(json_t *doc, int dumpErr, const char *emptyMsg, char *out, size_t outLen)
{
    char *dump = json_dumps(doc, JSON_INDENT(4));
    if (dump == nullptr) {
        qmcMgrErr("json_dumps failed\n");
        return qlFail(dumpErr);
    }
    MallocRef hold(dump);
    if (dump[0] == '\0') {
        qmcMgrErr("%s", emptyMsg);
        return qlFail(dumpErr);
    }
    queryOutputCopy(out, outLen, dump);
    return OK;
}

/* Steps shared by the two queries: check and clear the buffer, authenticate, then GET the
 * document (the tag's manifest, or the tag list) with the Accept line. OK when it answered 200, its
 * body captured in the context; what names the document in the message of another status. */
STATUS queryFetch(struct RegistryCtxSt *ctx, char *out, size_t outLen, bool tagList, const char *what)
{
    if (out == nullptr || outLen < 2) {
        qmcMgrErr("invalid output_buffer or output_len\n");
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    queryOutputClear(out, outLen);
    if (ctx == nullptr) {
        qmcMgrErr("Invalid argument\n");
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    if (qmcMgrRegistryAuthenticate(ctx) != OK)
        return ERROR;
    char url[QMC_MGR_URL_MAX];
    if (tagList)
        qmcMgrEndpointTagsUrlGet(ctx, url);
    else
        qmcMgrEndpointManifestUrlGet(ctx, ctx->tag, url);
    /* A document too large to take still has its status; it then fails as one that is not JSON. */
    if (qmcMgrCurlGet(url, ctx->curl_ctx, ctx->extra_http_header) != OK &&
        !curlCtxBodyOverLimitGet(ctx->curl_ctx))
        return qlFail(QMC_MGR_ERR_CURL);
    long code = curlCtxHttpRespCodeGet(ctx->curl_ctx);
    if (code != 200) {
        qmcMgrErr("get %s failed with response code %ld %s\n", what, code, httpResponseCodeStrGet(code));
        return qlFail(QMC_MGR_ERR_HTTP_RESPONSE);
    }
    return OK;
}

} // namespace

extern "C" {

STATUS qmcManifestListGet(REGISTRY_CTX registry_ctx, char *output_buffer, size_t output_len)
{
    static const char notList[] = "It's not a manifest list or OCI image index\n";
    struct RegistryCtxSt *ctx = (struct RegistryCtxSt *)registry_ctx;
    if (queryFetch(ctx, output_buffer, output_len, false, "manifest") != OK)
        return ERROR;
    char contentType[QMC_MGR_HEADER_VALUE_MAX];
    if (httpHeaderValGet(curlCtxRespHeaderGet(ctx->curl_ctx), "content-type", contentType,
                         sizeof(contentType)) != OK)
        return qlFail(QMC_MGR_ERR_MANIFEST_PARSE);
    if (!qmcMgrManifestListTypeIs(contentType)) {
        if (output_len > sizeof(notList) - 1) {
            queryOutputCopy(output_buffer, output_len, notList);
            return OK;
        }
        qmcMgrErr("invalid output_len\n");
        return qlFail(QMC_MGR_ERR_INVALID_ARG);
    }
    JsonRef doc(curlCtxRespBodyJsonLoad(ctx->curl_ctx));
    if (doc.get() == nullptr) {
        qmcMgrErr("json_loads failed\n");
        return qlFail(QMC_MGR_ERR_JSON_LOAD);
    }
    return queryJsonDump(doc.get(), QMC_MGR_ERR_MANIFEST_PARSE, "Manifest or manifest list parse failed\n",
                         output_buffer, output_len);
}

STATUS qmcImageTagsGet(REGISTRY_CTX registry_ctx, char *output_buffer, size_t output_len)
{
    struct RegistryCtxSt *ctx = (struct RegistryCtxSt *)registry_ctx;
    if (queryFetch(ctx, output_buffer, output_len, true, "tags") != OK)
        return ERROR;
    JsonRef doc(curlCtxRespBodyJsonLoad(ctx->curl_ctx));
    if (doc.get() == nullptr) {
        qmcMgrErr("json_loads failed\n");
        return qlFail(QMC_MGR_ERR_JSON_LOAD);
    }
    if (!json_is_array(json_object_get(doc.get(), "tags"))) {
        qmcMgrErr("tags is not an array\n");
        return qlFail(QMC_MGR_ERR_TAGS_PARSE);
    }
    return queryJsonDump(doc.get(), QMC_MGR_ERR_TAGS_PARSE, "Image tags parse failed\n", output_buffer,
                         output_len);
}

} // extern "C"
