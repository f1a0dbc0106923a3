// Fuzzes what the manager reads from a registry around a query: the base probe's status and
// challenge, the token URL built from the challenge's realm and service, the bearer-token answer,
// and the tag list and manifest-list answers dumped into the caller's buffer.
//
// The transfer is replaced at link time (--wrap) by a scripted registry. The input's first byte
// picks the query (bit 0: tags instead of the manifest list), whether the context is secure (bit
// 1) and the output buffer's size (bits 2-7); the rest is a sequence of responses separated by NUL
// bytes, answered in order, each "<status>\r\n<header lines>\r\n\r\n<body>". Requests past the
// script fail as a transfer error would.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qmcMgrCurlLib.h"
#include "qmcMgrLib.h"
#include "qmcMgrLibP.h"

namespace {

std::vector<std::string> gScript;
size_t gNext = 0;

/* Copies text into a captured response, cut to its capacity like the real capture. */
void capture(HTTP_RESPONSE &r, const std::string &text, CURL_CTX *ctx)
{
    size_t n = text.size() < sizeof r.str - 1 ? text.size() : sizeof r.str - 1;
    memcpy(r.str, text.data(), n);
    r.str[n] = '\0';
    r.size = n;
    if (n < text.size())
        ctx->body_over_limit = TRUE;
}

STATUS scriptedTransfer(const char *url, CURL_CTX *ctx)
{
    if (url == nullptr || ctx == nullptr)
        return ERROR;
    ctx->save_to_file = FALSE;
    ctx->download_limited = FALSE;
    ctx->body_over_limit = FALSE;
    if (gNext >= gScript.size()) {
        ctx->http_response_code = 0;
        return ERROR;
    }
    const std::string &response = gScript[gNext++];
    size_t eol = response.find("\r\n");
    std::string status = response.substr(0, eol);
    ctx->http_response_code = strtol(status.c_str(), nullptr, 10);
    std::string rest = eol == std::string::npos ? "" : response.substr(eol + 2);
    size_t end = rest.find("\r\n\r\n");
    std::string header = "HTTP/1.1 " + status + "\r\n" + rest.substr(0, end) + "\r\n\r\n";
    std::string body = end == std::string::npos ? "" : rest.substr(end + 4);
    capture(ctx->response_header, header, ctx);
    ctx->body_over_limit = FALSE;
    capture(ctx->response_body, body, ctx);
    return ctx->body_over_limit ? ERROR : OK;
}

} // namespace

extern "C" STATUS __wrap_qmcMgrCurlGet(const char *url, CURL_CTX *ctx, HTTP_HEADER *)
{
    return scriptedTransfer(url, ctx);
}

extern "C" STATUS __wrap_qmcMgrCurlHead(const char *url, CURL_CTX *ctx, HTTP_HEADER *)
{
    return scriptedTransfer(url, ctx);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    gScript.assign(1, std::string());
    gNext = 0;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0)
            gScript.emplace_back();
        else
            gScript.back() += static_cast<char>(data[i]);
    }
    REGISTRY_CTX ctx = qmcRegistryCtxCreate();
    if (ctx == nullptr)
        abort();
    if (qmcRegistryCtxImageSet(ctx, "fuzz.example/team/app:1") == OK) {
        qmcRegistryCtxSecureSet(ctx, (data[0] >> 1) & 1);
        size_t outLen = (data[0] >> 2) == 0 ? 8192 : (data[0] >> 2);
        std::vector<char> out(outLen);
        if (data[0] & 1)
            qmcImageTagsGet(ctx, out.data(), out.size());
        else
            qmcManifestListGet(ctx, out.data(), out.size());
        /* Whatever happened, the buffer holds a terminated text. */
        if (memchr(out.data(), 0, out.size()) == nullptr)
            __builtin_trap();
    }
    qmcRegistryCtxDelete(ctx);
    return 0;
}
