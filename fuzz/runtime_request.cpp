/* Fuzz target: what the runtime daemon and its clients read from a message queue.
 *
 * The input is one received message. The daemon's side: the frame check, the JSON text, and the
 * request handlers reading it against an empty registry (creation, which would build a container,
 * is read through its table instead). The tables: the object read against each object's table of
 * the protocol, written back and printed, and the reply check. The client's side: the same bytes, in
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

/* Reads obj against the table of object Member, writes what was read back and prints it. */
template <typename Member>
void readTable(const cJSON *obj)
{
    auto t = qmc::table<Member>();
    if (qmcParamObjGet(obj, t.members, t.count) != OK)
        return;
    cJSON *again = qmcParamObjInit(t.members, t.count);
    if (again != nullptr) {
        char *text = cJSON_PrintUnformatted(again);
        free(text);
        cJSON_Delete(again);
    }
    qmcParamValueGetByName(t.members, t.count, "arg");
    qmcParamFree(t.members, t.count);
}

void readTables(const cJSON *obj)
{
    readTable<qmc::Create>(obj);
    readTable<qmc::Start>(obj);
    readTable<qmc::Kill>(obj);
    readTable<qmc::Delete>(obj);
    readTable<qmc::State>(obj);
    readTable<qmc::Inspect>(obj);
    readTable<qmc::StoreHandle>(obj);
    readTable<qmc::Spawn>(obj);
    readTable<qmc::Reply>(obj);
    readTable<qmc::ContainerState>(obj);
    readTable<qmc::HostConfig>(obj);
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
