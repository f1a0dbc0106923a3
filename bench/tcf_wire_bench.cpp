/* JSON read and write throughput beside jansson and cJSON on the same documents, and the
 * framing decode rate of the input buffer. Bytes per second are reported for every case. */
#include <benchmark/benchmark.h>

#include <cJSON.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel_inbuf.h"
#include "events.h"
#include "exceptions.h"
#include "json.h"
#include "memory.h"
#include "streams.h"

namespace {

/* A document like a typical reply: an array of context objects with strings and numbers. */
std::string make_document() {
    std::string doc = "[";
    for (int i = 0; i < 200; i++) {
        if (i) doc += ",";
        // Entry 7 gets the ID P1007.T7. The name holds escaped quotes so that readers have to undo
        // escapes, and the .25 fraction is exact in binary.
        doc += "{\"ID\":\"P" + std::to_string(1000 + i) + ".T" + std::to_string(i) +
               "\",\"Name\":\"worker thread \\\"" + std::to_string(i) +
               "\\\"\",\"ProcessID\":" + std::to_string(4000 + i) +
               ",\"CanSuspend\":true,\"Load\":" + std::to_string(i) + ".25,\"Tags\":[\"a\",\"bc\",\"def\"],"
               "\"Path\":\"/usr/lib/x86_64-linux-gnu/libexample.so." + std::to_string(i) + "\"}";
    }
    return doc + "]";
}

const std::string & document() {
    // Built on the first call and shared from then on, so the benchmarks parse identical bytes and
    // returned references stay valid.
    static std::string doc = make_document();
    return doc;
}

void init_once() {
    // The library may call a benchmark function several times while it settles the iteration
    // count, and several benchmarks come here, so the flag keeps the queue from being initialized
    // again.
    static bool done = false;
    if (done) return;
    done = true;
    init_event_queue();
}

/* Output stream over a big reusable buffer: the fast path never leaves it. */
struct SinkStream {
    OutputStream out{};
    std::vector<unsigned char> buf;
    // The buffer is 4 MiB and must have its size before reset takes pointers into it. A copied
    // SinkStream would still write into the first one's buffer, so use it in place.
    SinkStream() : buf(1 << 22) { reset(); }
    void reset() {
        out.cur = buf.data();
        out.end = buf.data() + buf.size();
        // When the buffer is full the item is dropped, and used() then stays at the buffer size.
        out.write = [](OutputStream * o, int item) {
            if (o->cur < o->end) *o->cur++ = (unsigned char)item;
        };
        out.write_block = [](OutputStream * o, const char * b, size_t n) {
            // A block is written whole or not at all, so a block that does not fit leaves cur
            // unchanged.
            if ((size_t)(o->end - o->cur) < n) return;
            memcpy(o->cur, b, n);
            o->cur += n;
        };
    }
    size_t used() const { return (size_t)(out.cur - buf.data()); }
};

/* Tree-free generic read with the stream readers, as handlers do. */
void read_any(InputStream * in);
void read_member(InputStream * in, const char *, void *) { read_any(in); }
void read_element(InputStream * in, void *) { read_any(in); }
// The next character selects the reader, and containers come back here through the two callbacks
// above. In the test document a tag is reached at depth four: outer array, object, Tags array,
// string. Numbers have no single first character, so they take the default branch.
void read_any(InputStream * in) {
    // Each recursion level has its own buffer. The longest string in the document, a path of 43
    // characters, fits easily.
    char buf[256];
    switch (json_peek_char(in)) {
    case '"': json_read_string_buf(in, buf, sizeof(buf)); break;
    case '{': json_read_object_fields(in, read_member, nullptr); break;
    case '[': json_read_array(in, read_element, nullptr); break;
    case 't': case 'f': json_read_bool(in); break;
    case 'n': json_skip_value(in); break;
    default: json_read_double(in); break;
    }
}

void BM_ReadStreamReaders(benchmark::State & state) {
    init_once();
    const std::string & doc = document();
    for (auto _ : state) {
        InputStream in;
        // Reading consumes the stream, so each pass needs a fresh one over the same bytes.
        memory_input_stream_init(&in, doc.data(), doc.size());
        TrapFrame trap;
        // A parse error raised inside the lambda ends up in trap.error instead of unwinding past
        // the benchmark.
        trap_call(trap, [&] { read_any(&in); });
        if (trap.error) state.SkipWithError("parse failed");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_ReadStreamReaders);

void BM_ReadValueText(benchmark::State & state) {
    init_once();
    const std::string & doc = document();
    for (auto _ : state) {
        InputStream in;
        memory_input_stream_init(&in, doc.data(), doc.size());
        // The caller owns the returned text, so the measured time includes its allocation and its
        // release by loc_free.
        char * text = json_read_value_text(&in);
        benchmark::DoNotOptimize(text);
        loc_free(text);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_ReadValueText);

void BM_ReadCJson(benchmark::State & state) {
    const std::string & doc = document();
    for (auto _ : state) {
        // This case builds and deletes a whole tree on each pass, work that the stream readers
        // above do not have.
        cJSON * root = cJSON_ParseWithLength(doc.data(), doc.size());
        benchmark::DoNotOptimize(root);
        cJSON_Delete(root);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_ReadCJson);

void BM_ReadJansson(benchmark::State & state) {
    const std::string & doc = document();
    for (auto _ : state) {
        json_error_t err;
        json_t * root = json_loadb(doc.data(), doc.size(), 0, &err);
        benchmark::DoNotOptimize(root);
        json_decref(root);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_ReadJansson);

/* The same document written by each library from its own representation. */
void write_document(OutputStream * out) {
    write_stream(out, '[');
    for (int i = 0; i < 200; i++) {
        char id[32], name[48], path[64];
        snprintf(id, sizeof(id), "P%d.T%d", 1000 + i, i);
        // The quotes are raw here, unlike in make_document, because escaping them is part of the
        // work measured in json_write_string. The snprintf calls count towards the time as well.
        snprintf(name, sizeof(name), "worker thread \"%d\"", i);
        snprintf(path, sizeof(path), "/usr/lib/x86_64-linux-gnu/libexample.so.%d", i);
        if (i) write_stream(out, ',');
        write_stream(out, '{');
        json_write_string(out, "ID"); write_stream(out, ':'); json_write_string(out, id);
        write_stream(out, ','); json_write_string(out, "Name"); write_stream(out, ':'); json_write_string(out, name);
        write_stream(out, ','); json_write_string(out, "ProcessID"); write_stream(out, ':'); json_write_int64(out, 4000 + i);
        write_stream(out, ','); json_write_string(out, "CanSuspend"); write_stream(out, ':'); json_write_bool(out, 1);
        write_stream(out, ','); json_write_string(out, "Load"); write_stream(out, ':'); json_write_double(out, i + 0.25);
        write_stream(out, ','); json_write_string(out, "Tags"); write_stream(out, ':');
        write_stream(out, '['); json_write_string(out, "a"); write_stream(out, ','); json_write_string(out, "bc");
        write_stream(out, ','); json_write_string(out, "def"); write_stream(out, ']');
        write_stream(out, ','); json_write_string(out, "Path"); write_stream(out, ':'); json_write_string(out, path);
        write_stream(out, '}');
    }
    write_stream(out, ']');
}

void BM_WriteStreamWriters(benchmark::State & state) {
    init_once();
    SinkStream sink;
    size_t bytes = 0;
    for (auto _ : state) {
        sink.reset();
        write_document(&sink.out);
        bytes = sink.used();
        // Nothing reads the buffer's contents, so this keeps the compiler from discarding the
        // stores.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}
BENCHMARK(BM_WriteStreamWriters);

void BM_WriteCJson(benchmark::State & state) {
    // Parsed once outside the loop, so only printing is timed. Throughput is based on the length
    // of the printed text, not of the source document.
    cJSON * root = cJSON_ParseWithLength(document().data(), document().size());
    size_t bytes = 0;
    for (auto _ : state) {
        char * text = cJSON_PrintUnformatted(root);
        bytes = strlen(text);
        cJSON_free(text);
    }
    cJSON_Delete(root);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}
BENCHMARK(BM_WriteCJson);

void BM_WriteJansson(benchmark::State & state) {
    json_error_t err;
    json_t * root = json_loadb(document().data(), document().size(), 0, &err);
    size_t bytes = 0;
    for (auto _ : state) {
        // Compact output leaves out optional whitespace, which would otherwise inflate the byte
        // count. The text comes from malloc by default, hence the plain free.
        char * text = json_dumps(root, JSON_COMPACT);
        bytes = strlen(text);
        free(text);
    }
    json_decref(root);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}
BENCHMARK(BM_WriteJansson);

/* Framing decode: 1 MB of framed messages accounted and read back item by item. */
struct DecodeHarness {
    // channel and buffer are embedded by value because the callbacks find the harness by
    // subtracting member offsets from the pointers they receive.
    TcfChannel channel{};
    InputBuffer buffer{};
    // Destination and capacity of the latest posted read. They are filled in by post_read and used
    // up by the copy loop.
    unsigned char * read_at = nullptr;
    size_t room = 0;
};

DecodeHarness * harness_of(InputBuffer * b) {
    return reinterpret_cast<DecodeHarness *>(reinterpret_cast<char *>(b) - offsetof(DecodeHarness, buffer));
}

void BM_FramingDecode(benchmark::State & state) {
    std::string wire;
    // Only whole messages are added. Each takes 203 bytes: 199 plain ones, 2 for the escaped byte
    // and 2 for the end marker. The loop therefore stops after 5166 messages, at 1048698 bytes.
    while (wire.size() < (1 << 20)) {
        std::string body(200, 'm');
        // One byte of value 3 per message makes the decoder take its escape path.
        body[50] = 3;
        for (char c : body) {
            // The explicit length is needed because the second byte is zero, where a C string
            // would end.
            if (c == 3) wire += std::string("\x03\x00", 2);
            else wire.push_back(c);
        }
        wire += std::string("\x03\x01", 2);
    }
    for (auto _ : state) {
        DecodeHarness h;
        in_buffer_init(&h.buffer, &h.channel);
        // No read is started here. The request is just recorded, and the loop below plays the part
        // of the transport by copying bytes to that place.
        h.buffer.post_read = [](InputBuffer * b, unsigned char * start, size_t size) {
            harness_of(b)->read_at = start;
            harness_of(b)->room = size;
        };
        h.buffer.wait_read = [](InputBuffer *) {};
        h.buffer.trigger_message = [](InputBuffer *) {};
        // Only the offset of channel is subtracted, so this is right only while input is the first
        // member of TcfChannel.
        h.channel.input.read = [](InputStream * in) {
            DecodeHarness * dh = reinterpret_cast<DecodeHarness *>(reinterpret_cast<char *>(in) -
                                                                   offsetof(DecodeHarness, channel));
            return in_buffer_next_char(&dh->buffer, 0);
        };
        // The first request has to come before the loop: with room still 0, n would be 0 and at
        // would never advance.
        in_buffer_request_read(&h.buffer);
        size_t at = 0;
        uint64_t items = 0;
        while (at < wire.size()) {
            size_t n = std::min(h.room, wire.size() - at);
            memcpy(h.read_at, wire.data() + at, n);
            at += n;
            // Cleared before the call, not after it, so that a read posted while the data is being
            // handled keeps its new room value.
            h.room = 0;
            in_buffer_data_arrived(&h.buffer, n);
            // Reads out every completed message up to its end marker. A message cut off by the end
            // of the chunk waits for the next one.
            while (h.buffer.message_count > 0) {
                for (;;) {
                    int item = read_stream(&h.channel.input);
                    items++;
                    if (item == MARKER_EOM) break;
                }
            }
        }
        benchmark::DoNotOptimize(items);
        in_buffer_free(&h.buffer);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)wire.size());
}
BENCHMARK(BM_FramingDecode);

} // namespace

BENCHMARK_MAIN();
