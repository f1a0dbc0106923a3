/* Streams forwarding. On a proxied host channel the only streams of this server a client can
 * use are the scripts' standard streams, whose ids ("PYQZVSL<n>") no agent's numbering
 * produces; every other id belongs to the target and is forwarded, so a target stream is always
 * reachable whatever streams this server holds. The target of a host channel is looked up when
 * a command arrives, so nothing here outlives the proxy. Replies of the target are checked
 * whole before any byte reaches the client: a target reply that breaks off midway becomes a
 * clean failure reply. */
#include "streams_forward.h"

#include <cstring>
#include <memory>
#include <string>

#include "errors.h"
#include "exceptions.h"
#include "json.h"
#include "memory.h"
#include "os.h"
#include "protocol.h"
#include "proxy.h"
#include "streams_service.h"
#include "vstream.h"

namespace {

constexpr const char * kRequestReason = "Streams forwarding";
constexpr size_t kCopyChunk = 256;

/* A forwarded command waiting for the target's reply; the host channel is referenced. */
struct RedirectRequest {
    char token[VSTREAM_TEXT_SIZE];
    TcfChannel * host;

    RedirectRequest(const char * tok, TcfChannel * channel) : host(channel) {
        copy_string_bounded(token, tok, sizeof token);
        channel_ref(host, kRequestReason);
    }
    ~RedirectRequest() { channel_unref(host, kRequestReason); }
    RedirectRequest(const RedirectRequest &) = delete;
    RedirectRequest & operator=(const RedirectRequest &) = delete;
};

bool offers_streams(TcfChannel * target) {
    for (int i = 0; i < target->remote_service_count; i++) {
        if (strcmp(target->remote_services[i], STREAMS_SERVICE_NAME) == 0) return true;
    }
    return false;
}

/* Only the scripts' own streams are served by this server on a proxied channel. */
bool is_local(const char * id) {
    VStream * stream = vstream_lookup(id);
    return stream != nullptr && stream->apart;
}

void read_text_arg(InputStream * in, char * buf, size_t size) {
    json_read_string_buf(in, buf, size);
    json_expect_char(in, 0);
}

void skip_rest_of_message(InputStream * in) {
    for (;;) {
        int item = read_stream(in);
        if (item == MARKER_EOM || item == MARKER_EOS) return;
    }
}

/* Starts the command on the host's target; the caller writes the arguments and the end. A host
 * whose target is gone gets its reply with "Channel closed" like any refused command. */
TcfChannel * start_forward(TcfChannel * host, const char * token, const char * command, ReplyHandler done) {
    TcfChannel * target = proxy_target_channel_of(host);
    auto * request = new RedirectRequest(token, host);
    if (target == nullptr) {
        done(nullptr, request, ERR_CHANNEL_CLOSED);
        return nullptr;
    }
    channel_send_command(target, STREAMS_SERVICE_NAME, command, done, request);
    return target;
}

void reply_done(TcfChannel * target, void * arg, int error) {
    std::unique_ptr<RedirectRequest> request(static_cast<RedirectRequest *>(arg));
    if (error == 0) {
        TrapFrame trap;
        if (!trap_call(trap, [&] {
                error = read_error_field(&target->input);
                json_expect_char(&target->input, MARKER_EOM);
            })) {
            error = trap.error;
            skip_rest_of_message(&target->input);
        }
    }
    if (!channel_is_closed(request->host)) streams_reply_error(request->host, request->token, error);
}

/* Reads the target's read reply (data, error, lost bytes, end of stream) and passes it on byte
 * for byte once it is complete. */
void read_reply_done(TcfChannel * target, void * arg, int error) {
    std::unique_ptr<RedirectRequest> request(static_cast<RedirectRequest *>(arg));
    ByteBufferStream body;
    byte_buffer_stream_init(&body);
    if (error == 0) {
        TeeInputStream tee;
        InputStream * in = tee_input_stream_init(&tee, &target->input, &body.out);
        TrapFrame trap;
        if (!trap_call(trap, [&] {
                json_skip_value(in);
                json_expect_char(in, 0);
                int target_error = read_error_field(in);
                (void)target_error;
                json_skip_value(in);
                json_expect_char(in, 0);
                json_skip_value(in);
                json_expect_char(in, 0);
                json_expect_char(&target->input, MARKER_EOM);
            })) {
            error = trap.error;
            skip_rest_of_message(&target->input);
        }
    }
    char * data = nullptr;
    size_t size = 0;
    byte_buffer_stream_take(&body, &data, &size);
    std::unique_ptr<char, decltype(&loc_free)> owner(data, loc_free);
    TcfChannel * host = request->host;
    if (channel_is_closed(host)) return;
    if (error != 0) {
        streams_reply_read_failure(host, request->token, error);
        return;
    }
    write_reply_header(&host->output, request->token);
    for (size_t i = 0; i < size; i++) write_stream(&host->output, static_cast<unsigned char>(data[i]));
    write_stream(&host->output, MARKER_EOM);
}

void end_forward(TcfChannel * target) {
    if (target != nullptr) write_stream(&target->output, MARKER_EOM);
}

void forward_text(TcfChannel * target, const char * text) {
    if (target == nullptr) return;
    json_write_string(&target->output, text);
    write_stream(&target->output, 0);
}

void cmd_subscription(char * token, TcfChannel * host, const char * command,
                      int (*local)(TcfChannel *, const char *)) {
    char type[VSTREAM_TEXT_SIZE];
    read_text_arg(&host->input, type, sizeof type);
    json_expect_char(&host->input, MARKER_EOM);
    if (local(host, type) < 0) {
        streams_reply_error(host, token, errno);
        return;
    }
    TcfChannel * target = start_forward(host, token, command, reply_done);
    forward_text(target, type);
    end_forward(target);
}

void cmd_subscribe(char * token, TcfChannel * host) { cmd_subscription(token, host, "subscribe", streams_subscribe); }
void cmd_unsubscribe(char * token, TcfChannel * host) { cmd_subscription(token, host, "unsubscribe", streams_unsubscribe); }

void cmd_read(char * token, TcfChannel * host) {
    char id[VSTREAM_TEXT_SIZE];
    read_text_arg(&host->input, id, sizeof id);
    uint32_t size = json_read_uint32(&host->input);
    json_expect_char(&host->input, 0);
    json_expect_char(&host->input, MARKER_EOM);
    if (is_local(id)) {
        if (streams_read(host, token, id, size) < 0) streams_reply_read_failure(host, token, errno);
        return;
    }
    TcfChannel * target = start_forward(host, token, "read", read_reply_done);
    forward_text(target, id);
    if (target == nullptr) return;
    json_write_uint32(&target->output, size);
    write_stream(&target->output, 0);
    end_forward(target);
}

/* Copies the host's byte array to the target as it arrives (or drops it without a target). */
void pass_data(TcfChannel * host, TcfChannel * target) {
    ByteBufferStream sink;
    OutputStream * copy = target != nullptr ? &target->output : byte_buffer_stream_init(&sink);
    TeeInputStream tee;
    JsonBinaryReader reader;
    json_binary_reader_begin(&reader, tee_input_stream_init(&tee, &host->input, copy));
    char chunk[kCopyChunk];
    while (json_binary_reader_read(&reader, chunk, sizeof chunk) > 0) {
        if (target == nullptr) byte_buffer_stream_take(&sink, nullptr, nullptr);
    }
    json_binary_reader_end(&reader);
    if (target == nullptr) byte_buffer_stream_take(&sink, nullptr, nullptr);
}

void cmd_write(char * token, TcfChannel * host) {
    InputStream * in = &host->input;
    char id[VSTREAM_TEXT_SIZE];
    read_text_arg(in, id, sizeof id);
    int32_t size = json_read_int32(in);
    json_expect_char(in, 0);
    if (is_local(id)) {
        int rc = streams_write(host, token, id, size, in);
        int error = errno;
        json_expect_char(in, 0);
        json_expect_char(in, MARKER_EOM);
        if (rc < 0) streams_reply_error(host, token, error);
        return;
    }
    TcfChannel * target = start_forward(host, token, "write", reply_done);
    forward_text(target, id);
    if (target != nullptr) {
        json_write_int32(&target->output, size);
        write_stream(&target->output, 0);
    }
    pass_data(host, target);
    json_expect_char(in, 0);
    json_expect_char(in, MARKER_EOM);
    if (target != nullptr) write_stream(&target->output, 0);
    end_forward(target);
}

void cmd_by_id(char * token, TcfChannel * host, const char * command,
               int (*local)(TcfChannel *, const char *, const char *), bool replies_on_success) {
    char id[VSTREAM_TEXT_SIZE];
    read_text_arg(&host->input, id, sizeof id);
    json_expect_char(&host->input, MARKER_EOM);
    if (is_local(id)) {
        int rc = local(host, token, id);
        if (rc < 0 || !replies_on_success) streams_reply_error(host, token, rc < 0 ? errno : 0);
        return;
    }
    TcfChannel * target = start_forward(host, token, command, reply_done);
    forward_text(target, id);
    end_forward(target);
}

void cmd_eos(char * token, TcfChannel * host) { cmd_by_id(token, host, "eos", streams_eos, true); }
void cmd_connect(char * token, TcfChannel * host) { cmd_by_id(token, host, "connect", streams_connect, false); }
void cmd_disconnect(char * token, TcfChannel * host) { cmd_by_id(token, host, "disconnect", streams_disconnect, false); }

} // namespace

extern "C" void install_streams_redirect(TcfChannel * target, TcfChannel * host) {
    streams_service_init(host->protocol);
    if (!offers_streams(target)) return;
    static const StreamsCommands forwarding = {
        .subscribe = cmd_subscribe,
        .unsubscribe = cmd_unsubscribe,
        .read = cmd_read,
        .write = cmd_write,
        .eos = cmd_eos,
        .connect = cmd_connect,
        .disconnect = cmd_disconnect,
    };
    streams_register_commands(host->protocol, &forwarding);
}
