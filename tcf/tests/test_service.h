/* A small test service for the wire-layer tests, fuzz targets and benchmarks: "echo" answers with
 * its string argument, "blob" with its byte array. Register them under any service name. */
#ifndef TCF_TESTS_TEST_SERVICE_H
#define TCF_TESTS_TEST_SERVICE_H

#include <cstddef>
#include <memory>

#include "channel.h"
#include "json.h"
#include "memory.h"
#include "protocol.h"
#include "streams.h"

namespace wire_test {

/* Owns a loc_alloc block, so a throw from the argument parsing after it frees it. */
struct LocFree {
    void operator()(void * p) const { loc_free(p); }
};
using LocBlock = std::unique_ptr<void, LocFree>;

inline void echo_handler(char * token, TcfChannel * c) {
    LocBlock text(json_read_string_alloc(&c->input));
    json_expect_char(&c->input, 0);
    json_expect_char(&c->input, MARKER_EOM);
    write_reply_header(&c->output, token);
    write_error_field(&c->output, 0);
    json_write_string(&c->output, static_cast<const char *>(text.get()));
    write_stream(&c->output, 0);
    write_stream(&c->output, MARKER_EOM);
}

inline void blob_handler(char * token, TcfChannel * c) {
    size_t size = 0;
    LocBlock data(json_read_binary_alloc(&c->input, &size));
    json_expect_char(&c->input, 0);
    json_expect_char(&c->input, MARKER_EOM);
    write_reply_header(&c->output, token);
    write_error_field(&c->output, 0);
    json_write_binary(&c->output, data.get(), size);
    write_stream(&c->output, 0);
    write_stream(&c->output, MARKER_EOM);
}

} // namespace wire_test

#endif
