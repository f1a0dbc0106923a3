/* Fuzz target: what the runtime daemon and its clients read from a message queue.
 *
 * The input is one received message. The daemon's side: the frame check, the JSON text, and the
 * request handlers reading it against an empty registry (creation, which would build a container,
 * is read through a table of its members instead). The tables: every member type read from the
 * object, written back and read again, and the reply check. The client's side: the same bytes, in
 * pieces of at most one message, as a reply frame. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qmcContainerLib.h"
#include "qmcProtocol.h"
#include "qmcRuntimeCSLib.h"
#include "qmcRuntimeClient.h"
#include "qmcRuntimeService.h"

namespace {

void readTables(const cJSON *obj)
{
    qmcParam t[] = {
        {STRING, "containerId", {.string = nullptr}, 0},
        {STRING, "bundle", {.string = "dflt"}, 0},
        {INTEGER, "option", {.integer = 0}, 0},
        {STRING_ARRAY, "arg", {.strings = nullptr}, 0},
        {STRING_ARRAY, "env", {.strings = nullptr}, 0},
        {OBJECT, "body", {.object = nullptr}, 0},
    };
    constexpr unsigned int n = sizeof t / sizeof t[0];
    if (qmcParamObjGet(obj, t, n) == OK) {
        cJSON *again = qmcParamObjInit(t, n);
        if (again != nullptr) {
            char *text = cJSON_PrintUnformatted(again);
            free(text);
            cJSON_Delete(again);
        }
        qmcParamValueGetByName(t, n, "arg");
        qmcParamFree(t, n);
    }
    int err = 0;
    cJSON *body = nullptr;
    qmcResponseCheck(obj, &err, &body);
    cJSON *dst = cJSON_CreateObject();
    qmcJsonCopy(obj, "env", dst, "Env");
    cJSON_Delete(dst);
}

void serve(const uint8_t *data, size_t size)
{
    qmcRequest req;
    if (qmcRequestDecode(reinterpret_cast<const char *>(data), size, &req) != OK)
        return;
    cJSON *obj = cJSON_ParseWithLength(req.data, req.dataLen);
    if (obj != nullptr) {
        readTables(obj);
        cJSON_Delete(obj);
    }
    if (req.cmdId == QMC_CREATE)
        return;
    int err = 0;
    cJSON *body = qmcRequestServe(req.cmdId, req.data, req.dataLen, &err);
    cJSON_Delete(body);
}

void assemble(const uint8_t *data, size_t size)
{
    qmc::FrameReader reply;
    for (size_t off = 0; off < size; off += QMC_MSG_SIZE) {
        size_t piece = size - off < QMC_MSG_SIZE ? size - off : QMC_MSG_SIZE;
        qmc::FrameReader::Result r = reply.add(reinterpret_cast<const char *>(data) + off, piece);
        if (r == qmc::FrameReader::BAD)
            return;
        if (r == qmc::FrameReader::COMPLETE) {
            qmcMessage *m = reply.release();
            cJSON *obj = cJSON_Parse(m->data);
            if (obj != nullptr) {
                readTables(obj);
                cJSON_Delete(obj);
            }
            free(m);
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = qmcContainerInit() == OK;
    (void)init;
    serve(data, size);
    assemble(data, size);
    return 0;
}
