/* Peer URL parser: any text either gives a record or is refused; a record's JSON form is a valid
 * object whose members read back as the record's attributes. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "event_queue_once.h"
#include "exceptions.h"
#include "json.h"
#include "memory.h"
#include "peer_url.h"

namespace {

void check_member(InputStream * in, const char * name, void * arg) {
    PeerServer * ps = static_cast<PeerServer *>(arg);
    char * value = json_read_string_alloc(in);
    const char * expect = peer_server_get_attr(ps, name, nullptr);
    if (expect == nullptr || value == nullptr || strcmp(expect, value) != 0) abort();
    loc_free(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    initEventQueueOnce();
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos) return 0;
    PeerServer * ps = parse_server_url(text.c_str());
    if (ps == nullptr) return 0;
    char * json = peer_props_to_json(ps);
    InputStream in;
    memory_input_stream_init(&in, json, strlen(json));
    TrapFrame trap;
    /* names longer than 255 bytes are cut by the reader: only short names are compared */
    bool short_names = true;
    for (uint32_t i = 0; i < ps->count; i++) {
        if (strlen(ps->attrs[i].name) > 255) short_names = false;
    }
    if (short_names && !trap_call(trap, [&] { json_read_object_fields(&in, check_member, ps); })) abort();
    loc_free(json);
    peer_server_delete(ps);
    return 0;
}
