/* Diagnostics service. The test streams created for a client belong to its channel: they are
 * released when it closes, and the pair that moves bytes between them stops receiving events
 * as soon as it is freed or one of its streams is disposed. */
#include "diagnostics_service.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "exceptions.h"
#include "json.h"
#include "memory.h"
#include "protocol.h"
#include "vstream.h"

namespace {

// Joins two streams through a small buffer. The streams are held by id and not by pointer: each
// event looks them up again, so a stream that has been released shows up as a null lookup instead
// of a dangling pointer.
struct TestStreamPair {
    uint32_t input_id;  /* the stream the client writes */
    uint32_t output_id; /* the stream the client reads */
    unsigned char chunk[DIAG_TEST_CHUNK];
    // The bytes from position up to length have been read from the input and not yet taken by the
    // output; position equal to length means the chunk is empty and may be refilled.
    uint64_t position;
    uint64_t length;
    int input_eos;
    int output_eos;
    TcfChannel * owner;
};

// size is the ring size the client asked for, kept so that forget_owned subtracts exactly what
// own_stream added.
struct OwnedStream {
    uint32_t id;
    uint64_t size;
};

/* What one channel made: its live pairs (at most DIAG_TEST_PAIRS_MAX) and its streams. Kept per
 * channel, so that a channel's close or bound check looks at its own only. */
struct ChannelTestStreams {
    std::vector<TestStreamPair *> pairs;
    std::vector<OwnedStream> owned;
};

std::unordered_map<TcfChannel *, ChannelTestStreams> by_channel;
// The reverse of the owned lists in by_channel, so that a stream id alone leads to its channel.
// own_stream and forget_owned change both, together with the two totals.
std::unordered_map<uint32_t, TcfChannel *> owner_of_stream;
size_t live_pair_total = 0;
size_t owned_total = 0;
uint64_t owned_bytes = 0; /* ring bytes of all owned streams, for the global bound */
bool close_listener_added = false;

VStream * live_stream(uint32_t id) {
    char text[VSTREAM_TEXT_SIZE];
    snprintf(text, sizeof text, VSTREAM_ID_PREFIX "%u", id);
    return vstream_lookup(text);
}

// Erases the record once nothing is left in it, so references into it must not be used after this
// call.
void drop_channel_if_empty(TcfChannel * channel) {
    auto own = by_channel.find(channel);
    if (own != by_channel.end() && own->second.pairs.empty() && own->second.owned.empty()) by_channel.erase(own);
}

// Ends the byte moving but leaves both streams to their owner. The callbacks are taken off first
// because their argument is the record freed at the end.
void free_pair(TestStreamPair * pair) {
    for (uint32_t id : {pair->input_id, pair->output_id}) {
        if (VStream * s = live_stream(id)) vstream_set_callback(s, nullptr, nullptr);
    }
    std::vector<TestStreamPair *> & pairs = by_channel[pair->owner].pairs;
    pairs.erase(std::remove(pairs.begin(), pairs.end(), pair), pairs.end());
    live_pair_total--;
    drop_channel_if_empty(pair->owner);
    loc_free(pair);
}

// Serves both streams. One event refills the chunk at most once and writes it at most once, so 300
// bytes need at least three events, for 111, 111 and 78 bytes. What the output does not take stays
// in the chunk, and the input is not read again before it is gone, which passes the reader's pace
// on to the writer.
void test_pipe_event(VStream * stream, int event, void * arg) {
    auto * pair = static_cast<TestStreamPair *>(arg);
    VStream * input = live_stream(pair->input_id);
    VStream * output = live_stream(pair->output_id);
    if (input == nullptr || output == nullptr) return;
    // Space counts when the output has room to take bytes, data when the input has bytes to give;
    // the opposite pairings bring no work.
    if (event == VSTREAM_EVENT_SPACE && stream != output) return;
    if (event == VSTREAM_EVENT_DATA && stream != input) return;
    if (pair->position == pair->length && !pair->input_eos) {
        size_t got = 0;
        int eos = 0;
        pair->position = pair->length = 0;
        vstream_get_data(input, pair->chunk, sizeof pair->chunk, &got, &eos);
        pair->length = got;
        pair->input_eos = eos;
    }
    // An empty chunk is also offered when the input has just ended, since the end mark has to be
    // passed on even without bytes.
    if (pair->position < pair->length || (pair->input_eos && !pair->output_eos)) {
        size_t done = 0;
        if (vstream_put_data(output, pair->chunk + pair->position, static_cast<size_t>(pair->length - pair->position),
                             &done, pair->input_eos) == 0) {
            // A partial write moves position by what was taken: 40 of 111 bytes leave 71 for the
            // next event. After a failed write position stays, so the same bytes are offered
            // again.
            pair->position += done;
        }
        if (pair->position == pair->length && pair->input_eos) pair->output_eos = 1;
    }
    // Has to be last: the pair may be gone after this.
    if (pair->input_eos && pair->output_eos) free_pair(pair);
}

void own_stream(TcfChannel * channel, VStream * s, int32_t size) {
    by_channel[channel].owned.push_back({s->id, static_cast<uint64_t>(size)});
    owner_of_stream[s->id] = channel;
    owned_total++;
    owned_bytes += static_cast<uint64_t>(size);
}

/* Forgets an owned stream; releasing it is the caller's part. */
void forget_owned(uint32_t id) {
    // An id without an owner is ignored, so the totals are not lowered twice for one stream.
    auto owner = owner_of_stream.find(id);
    if (owner == owner_of_stream.end()) return;
    TcfChannel * channel = owner->second;
    owner_of_stream.erase(owner);
    std::vector<OwnedStream> & owned = by_channel[channel].owned;
    for (auto it = owned.begin(); it != owned.end(); ++it) {
        if (it->id != id) continue;
        owned_bytes -= it->size;
        owned_total--;
        owned.erase(it);
        break;
    }
    drop_channel_if_empty(channel);
}

/* 0 when the channel may create another pair of these sizes, else the error for the reply. */
int pair_bound_error(TcfChannel * channel, int32_t in_size, int32_t out_size) {
    auto own = by_channel.find(channel);
    // Counts streams and not pairs: 16 pairs are 32 streams, and a pair that has finished moving
    // bytes still counts through the streams its client has not disposed.
    if (own != by_channel.end() && own->second.owned.size() >= 2 * DIAG_TEST_PAIRS_MAX) {
        return set_errno_fmt(ERR_BUFFER_OVERFLOW, "Too many test streams: at most %d pairs per client",
                             DIAG_TEST_PAIRS_MAX);
    }
    // With the largest rings a pair adds 2 MiB, so 128 such pairs reach the 256 MiB limit exactly
    // and the next one is refused.
    uint64_t more = static_cast<uint64_t>(in_size) + static_cast<uint64_t>(out_size);
    if (owned_bytes + more > DIAG_TEST_STREAM_TOTAL_MAX) {
        return set_errno_fmt(ERR_BUFFER_OVERFLOW, "Test streams of all clients exceed %lu bytes",
                             (unsigned long)DIAG_TEST_STREAM_TOTAL_MAX);
    }
    return 0;
}

void release_channel_streams(TcfChannel * channel) {
    auto own = by_channel.find(channel);
    if (own == by_channel.end()) return;
    // Copies, because free_pair and forget_owned erase from these lists and finally drop the
    // record that holds them.
    std::vector<TestStreamPair *> pairs = own->second.pairs;
    std::vector<OwnedStream> owned = own->second.owned;
    // Pairs go first, so their callbacks are off before the streams are released.
    for (TestStreamPair * pair : pairs) free_pair(pair);
    for (const OwnedStream & o : owned) {
        // The stream may already be gone; its bytes and count are given back all the same.
        if (VStream * s = live_stream(o.id)) vstream_release(s);
        forget_owned(o.id);
    }
}

void end_args(InputStream * in) {
    json_expect_char(in, 0);
    json_expect_char(in, MARKER_EOM);
}

void end_arg(TcfChannel * c) {
    write_stream(&c->output, 0);
}
void end_reply(TcfChannel * c) {
    write_stream(&c->output, MARKER_EOM);
}

void cmd_echo(char * token, TcfChannel * c) {
    std::vector<char> buf(DIAG_ECHO_BUFFER_SIZE);
    int len = json_read_string_buf(&c->input, buf.data(), buf.size());
    // The longest string echoed is 4095 bytes. The check comes before the reply header, so a
    // refused command has not started a reply.
    if (len < 0 || len > DIAG_ECHO_BUFFER_SIZE - 1) throw_exception(ERR_JSON_SYNTAX);
    end_args(&c->input);
    write_reply_header(&c->output, token);
    json_write_string_len(&c->output, buf.data(), static_cast<size_t>(len));
    end_arg(c);
    end_reply(c);
}

void cmd_echo_fp(char * token, TcfChannel * c) {
    double d = json_read_double(&c->input);
    end_args(&c->input);
    write_reply_header(&c->output, token);
    json_write_double(&c->output, d);
    end_arg(c);
    end_reply(c);
}

// The type picks both reader and writer: 4294967295 fits type 1 but not type 0. An unknown type
// reads no value, so the terminator must follow at once, and it is answered with an empty
// argument.
void cmd_echo_int(char * token, TcfChannel * c) {
    InputStream * in = &c->input;
    int32_t type = json_read_int32(in);
    json_expect_char(in, 0);
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    switch (type) {
        case 0:
            i32 = json_read_int32(in);
            break;
        case 1:
            u32 = json_read_uint32(in);
            break;
        case 2:
            i64 = json_read_int64(in);
            break;
        case 3:
            u64 = json_read_uint64(in);
            break;
        default:
            break;
    }
    end_args(in);
    write_reply_header(&c->output, token);
    switch (type) {
        case 0:
            json_write_int32(&c->output, i32);
            break;
        case 1:
            json_write_uint32(&c->output, u32);
            break;
        case 2:
            json_write_int64(&c->output, i64);
            break;
        case 3:
            json_write_uint64(&c->output, u64);
            break;
        default:
            break;
    }
    end_arg(c);
    end_reply(c);
}

void cmd_echo_err(char * token, TcfChannel * c) {
    // Several error fields may follow one another; the last one is echoed, and none at all gives
    // code 0.
    int code = 0;
    while (json_peek_char(&c->input) != MARKER_EOM) code = read_error_field(&c->input);
    json_expect_char(&c->input, MARKER_EOM);
    write_reply_header(&c->output, token);
    write_error_field(&c->output, code);
    json_write_string(&c->output, errno_to_str(code));
    end_arg(c);
    end_reply(c);
}

void cmd_get_test_list(char * token, TcfChannel * c) {
    json_expect_char(&c->input, MARKER_EOM);
    write_reply_header(&c->output, token);
    write_error_field(&c->output, 0);
    write_field(&c->output, "[]");
    end_reply(c);
}

// Reads past a name whose value is not used; the input has to stand at the next argument
// afterwards.
void read_name_arg(InputStream * in) {
    char name[VSTREAM_TEXT_SIZE];
    json_read_string_buf(in, name, sizeof name);
    json_expect_char(in, 0);
}

void cmd_run_test(char * token, TcfChannel * c) {
    read_name_arg(&c->input);
    json_expect_char(&c->input, MARKER_EOM);
    write_reply_header(&c->output, token);
    write_error_field(&c->output, EINVAL);
    write_field(&c->output, "null");
    end_reply(c);
}

void cmd_cancel_test(char * token, TcfChannel * c) {
    read_name_arg(&c->input);
    json_expect_char(&c->input, MARKER_EOM);
    write_reply_header(&c->output, token);
    write_error_field(&c->output, ERR_UNSUPPORTED_COMMAND);
    end_reply(c);
}

void cmd_get_symbol(char * token, TcfChannel * c) {
    read_name_arg(&c->input);
    read_name_arg(&c->input);
    json_expect_char(&c->input, MARKER_EOM);
    write_reply_header(&c->output, token);
    write_error_field(&c->output, ERR_UNSUPPORTED_COMMAND);
    write_field(&c->output, "null");
    end_reply(c);
}

// Accepts 1 to 1048576. With both sizes in that range, the unsigned casts and sums made later
// cannot wrap.
bool valid_size(int32_t n) {
    return n > 0 && n <= DIAG_TEST_STREAM_MAX_SIZE;
}

void cmd_create_test_streams(char * token, TcfChannel * c) {
    int32_t in_size = json_read_int32(&c->input);
    json_expect_char(&c->input, 0);
    int32_t out_size = json_read_int32(&c->input);
    end_args(&c->input);
    int error = 0;
    if (!valid_size(in_size) || !valid_size(out_size))
        error = ERR_INVALID_NUMBER;
    else
        error = pair_bound_error(c, in_size, out_size);
    if (error != 0) {
        write_reply_header(&c->output, token);
        write_error_field(&c->output, error);
        write_field(&c->output, "null");
        write_field(&c->output, "null");
        end_reply(c);
        return;
    }
    auto * pair = static_cast<TestStreamPair *>(loc_alloc_zero(sizeof(TestStreamPair)));
    pair->owner = c;
    VStream * input = nullptr;
    VStream * output = nullptr;
    vstream_create(DIAGNOSTICS_SERVICE_NAME, nullptr, static_cast<size_t>(in_size), VSTREAM_ACCESS_WRITE,
                   test_pipe_event, pair, &input);
    vstream_create(DIAGNOSTICS_SERVICE_NAME, nullptr, static_cast<size_t>(out_size), VSTREAM_ACCESS_READ,
                   test_pipe_event, pair, &output);
    pair->input_id = input->id;
    pair->output_id = output->id;
    by_channel[c].pairs.push_back(pair);
    live_pair_total++;
    own_stream(c, input, in_size);
    own_stream(c, output, out_size);
    /* The reply goes out after the streams' created events, never in the middle of them. */
    char id[VSTREAM_TEXT_SIZE];
    write_reply_header(&c->output, token);
    write_error_field(&c->output, 0);
    vstream_id_text(input, id, sizeof id);
    json_write_string(&c->output, id);
    end_arg(c);
    vstream_id_text(output, id, sizeof id);
    json_write_string(&c->output, id);
    end_arg(c);
    end_reply(c);
}

void cmd_dispose_test_stream(char * token, TcfChannel * c) {
    char id[VSTREAM_TEXT_SIZE];
    json_read_string_buf(&c->input, id, sizeof id);
    end_args(&c->input);
    int error = 0;
    if (VStream * s = vstream_lookup(id)) {
        // Copied because s must not be read after its release.
        uint32_t n = s->id;
        vstream_release(s);
        forget_owned(n);
    } else {
        // Taken before the reply is written, since later calls may change errno.
        error = errno;
    }
    write_reply_header(&c->output, token);
    write_error_field(&c->output, error);
    end_reply(c);
}

} // namespace

void diagnostics_service_init(ProtocolContext * protocol) {
    // Initialisation may run for several protocols: each gets the command handlers, but a second
    // listener would run the clean-up twice per close.
    if (!close_listener_added) {
        add_channel_close_listener(release_channel_streams);
        close_listener_added = true;
    }
    const char * s = DIAGNOSTICS_SERVICE_NAME;
    add_command_handler(protocol, s, "echo", cmd_echo);
    add_command_handler(protocol, s, "echoFP", cmd_echo_fp);
    add_command_handler(protocol, s, "echoINT", cmd_echo_int);
    add_command_handler(protocol, s, "echoERR", cmd_echo_err);
    add_command_handler(protocol, s, "getTestList", cmd_get_test_list);
    add_command_handler(protocol, s, "runTest", cmd_run_test);
    add_command_handler(protocol, s, "cancelTest", cmd_cancel_test);
    add_command_handler(protocol, s, "getSymbol", cmd_get_symbol);
    add_command_handler(protocol, s, "createTestStreams", cmd_create_test_streams);
    add_command_handler(protocol, s, "disposeTestStream", cmd_dispose_test_stream);
}

int diagnostics_live_pair_count(void) {
    return static_cast<int>(live_pair_total);
}
int diagnostics_owned_stream_count(void) {
    return static_cast<int>(owned_total);
}
