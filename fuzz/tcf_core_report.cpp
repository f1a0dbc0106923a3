/* Rendering of an error report's format with its parameters, as received from a peer: the first
 * line is the format, every further line one parameter (a JSON value text). The message slots are
 * emptied after each input. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <netdb.h>

#include "error_slots.h"
#include "errors.h"
#include "event_queue_once.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    initEventQueueOnce();
    std::string input(reinterpret_cast<const char *>(data), size);
    for (char & c : input) {
        if (c == '\0') c = ' ';
    }
    ErrorReport * r = error_report_new();
    size_t nl = input.find('\n');
    r->format = strdup(input.substr(0, nl).c_str());
    r->code = static_cast<int>(size % 300);
    while (nl != std::string::npos) {
        size_t next = input.find('\n', nl + 1);
        error_report_add_param(r, input.substr(nl + 1, next == std::string::npos ? next : next - nl - 1).c_str());
        nl = next;
    }
    int code = set_errno_from_report(r);
    const char * text = errno_to_str(code);
    if (text == nullptr) abort();
    (void)error_base_code(code);
    error_report_release(r);
    releaseErrorSlots();
    return 0;
}
