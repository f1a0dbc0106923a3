/* Stream primitives: the text writers on buffered and unbuffered streams, the byte-buffer stream's
 * inline and heap storage, the memory input stream, and the tee stream's copy. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "streams.h"
#include "memory.h"

namespace {

/* An output stream with a small direct buffer that records every item passed to write. */
struct RecordingStream {
    // Has to stay the first member: self casts the OutputStream pointer handed to write and
    // write_block straight back to the whole RecordingStream.
    OutputStream out;
    unsigned char buf[8];
    std::vector<int> items; /* bytes and markers in order, direct-buffer bytes included */

    RecordingStream() {
        out = OutputStream{};
        out.write = write;
        out.write_block = write_block;
        reset_window();
    }
    void reset_window() {
        out.cur = buf;
        out.end = buf + sizeof buf;
    }
    // Bytes put straight into buf by a writer never pass through write, so they are moved to items
    // before anything newer is appended. Without that, the recorded order would be wrong.
    void flush_window() {
        if (out.cur == nullptr) return; /* a stream without a direct buffer stays so */
        for (unsigned char * p = buf; p < out.cur; p++) items.push_back(*p);
        reset_window();
    }
    static RecordingStream * self(OutputStream * o) { return reinterpret_cast<RecordingStream *>(o); }
    static void write(OutputStream * o, int item) {
        RecordingStream * s = self(o);
        s->flush_window();
        s->items.push_back(item);
        s->writes++;
    }
    static void write_block(OutputStream * o, const char * bytes, size_t size) {
        RecordingStream * s = self(o);
        s->flush_window();
        for (size_t i = 0; i < size; i++) s->items.push_back(static_cast<unsigned char>(bytes[i]));
        s->blocks++;
    }
    // Collects what still sits in the window first; reading items alone would miss bytes written
    // since the last write or write_block call.
    std::vector<int> all() {
        flush_window();
        return items;
    }
    // Counts calls, not bytes. Bytes that went into the window are not counted, which lets a test
    // tell which way an item came.
    int writes = 0;
    int blocks = 0;
};

std::vector<int> bytes_of(const std::string & s) {
    return std::vector<int>(s.begin(), s.end());
}

TEST(WriteText, DirectBufferEscapeByteAndOverflow) {
    RecordingStream s;
    // The literal is split because a hex escape takes every hex digit after it: unsplit, c, d, e
    // and f would join the \x03. The text is 13 bytes. With a and b in the window, 3 goes through
    // write, which empties the window; c to j then fill its 8 bytes, and k needs write again.
    std::string text = "ab\x03" "cdefghijkl";
    write_text(&s.out, text.c_str());
    EXPECT_EQ(s.all(), bytes_of(text));
    /* the escape byte and the byte after a full window went through write */
    EXPECT_GE(s.writes, 2);
}

TEST(WriteText, WithoutDirectBufferIsOneBlock) {
    RecordingStream s;
    // With cur null, flush_window returns early and never sets the window up again, so the stream
    // stays without one for the whole test.
    s.out.cur = s.out.end = nullptr;
    write_text(&s.out, "hello");
    write_field(&s.out, "xy");
    write_field(&s.out, "");
    write_text(&s.out, "");
    EXPECT_EQ(s.blocks, 3);
    std::vector<int> expect = bytes_of("helloxy");
    expect.push_back(0);
    expect.push_back(0);
    // Nothing can be waiting in a window here, so items is complete without all(). The two zeros
    // come from the two write_field calls; write_text adds none.
    EXPECT_EQ(s.items, expect);
}

TEST(WriteField, EmptyTextWritesOneZero) {
    RecordingStream s;
    write_field(&s.out, "");
    EXPECT_EQ(s.all(), std::vector<int>{0});
}

TEST(ByteBufferStream, KeepsExactly256InlineThenMovesTo512) {
    ByteBufferStream b;
    OutputStream * out = byte_buffer_stream_init(&b);
    for (int i = 0; i < 256; i++) write_stream(out, i & 0xff);
    EXPECT_EQ(b.mem, nullptr);
    EXPECT_EQ(b.length, 256u);
    // The 257th byte no longer fits inline, so mem gets set and the 256 bytes already stored have
    // to move along with it.
    write_stream(out, 7);
    ASSERT_NE(b.mem, nullptr);
    EXPECT_EQ(b.capacity, 512u);
    // Calls the stream's own function instead of write_stream. 256 + 1 + 600 makes 857 bytes,
    // which passes 512 and doubles the capacity once more to 1024.
    for (int i = 0; i < 600; i++) out->write(out, 'x');
    EXPECT_EQ(b.capacity, 1024u);
    char * data = nullptr;
    size_t size = 0;
    byte_buffer_stream_take(&b, &data, &size);
    ASSERT_EQ(size, 857u);
    // The cast matters where char is signed: byte 200 would otherwise compare as -56.
    for (int i = 0; i < 256; i++) EXPECT_EQ(static_cast<unsigned char>(data[i]), i);
    EXPECT_EQ(data[256], 7);
    EXPECT_EQ(data[856], 'x');
    // The block taken belongs to the caller, who frees it with loc_free; the stream itself is back
    // to empty, as the checks below show.
    loc_free(data);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(b.mem, nullptr);
}

TEST(ByteBufferStream, BlocksAcrossInlineAndHeap) {
    // 256 just fills the inline storage and 257 is the first size beyond it. Pairing each size
    // with each also covers a second block that starts inline and ends on the heap, such as 10
    // then 256.
    const size_t sizes[] = {0, 10, 256, 257, 1000, 5000};
    for (size_t first : sizes) {
        for (size_t second : sizes) {
            ByteBufferStream b;
            OutputStream * out = byte_buffer_stream_init(&b);
            std::string a(first, 'a'), c(second, 'c');
            out->write_block(out, a.data(), a.size());
            out->write_block(out, c.data(), c.size());
            // This zero ends the text for the std::string(data) comparison below and is the extra
            // 1 in the expected size. It also gives the 0 and 0 case one byte to take.
            out->write(out, 0);
            char * data = nullptr;
            size_t size = 0;
            byte_buffer_stream_take(&b, &data, &size);
            ASSERT_EQ(size, first + second + 1);
            EXPECT_EQ(std::string(data), a + c);
            loc_free(data);
        }
    }
}

TEST(ByteBufferStream, TakeWithoutDataFreesAndReportsSize) {
    ByteBufferStream b;
    OutputStream * out = byte_buffer_stream_init(&b);
    // 300 bytes are more than the 256 held inline, so there is a heap block for the take without a
    // data pointer to free.
    std::string big(300, 'z');
    write_text(out, big.c_str());
    size_t size = 0;
    byte_buffer_stream_take(&b, nullptr, &size);
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(b.mem, nullptr);
    // The same stream is written again without another init, so a take has to leave it ready for
    // use.
    write_text(out, "again");
    char * data = nullptr;
    byte_buffer_stream_take(&b, &data, &size);
    EXPECT_EQ(std::string(data, size), "again");
    loc_free(data);
}

TEST(MemoryInputStream, ReadsBytesThenEndOfStream) {
    InputStream inp;
    memory_input_stream_init(&inp, "", 0);
    EXPECT_EQ(peek_stream(&inp), MARKER_EOS);
    EXPECT_EQ(read_stream(&inp), MARKER_EOS);
    // 0, 3 and 255 are plain data on input: 0 must not end the stream, and 255 must come back as
    // 255, not as a negative number.
    const unsigned char data[] = {'a', 0, 3, 255};
    memory_input_stream_init(&inp, data, sizeof data);
    EXPECT_EQ(peek_stream(&inp), 'a');
    std::vector<int> got;
    for (int c; (c = read_stream(&inp)) != MARKER_EOS;) got.push_back(c);
    EXPECT_EQ(got, (std::vector<int>{'a', 0, 3, 255}));
    EXPECT_EQ(inp.read(&inp), MARKER_EOS);
    EXPECT_EQ(inp.peek(&inp), MARKER_EOS);
}

/* An input stream that yields a scripted list of items through its functions only. */
struct ScriptedInput {
    // First member for the same reason as in RecordingStream: the read and peek functions cast its
    // address back to ScriptedInput.
    InputStream inp;
    std::vector<int> items;
    size_t pos = 0;
    explicit ScriptedInput(std::vector<int> v) : items(std::move(v)) {
        inp = InputStream{};
        inp.read = [](InputStream * s) {
            auto * self = reinterpret_cast<ScriptedInput *>(s);
            // Past the end of the list pos stays put, so further reads keep giving MARKER_EOS. The
            // peek below returns the same item without moving pos.
            return self->pos < self->items.size() ? self->items[self->pos++] : MARKER_EOS;
        };
        inp.peek = [](InputStream * s) {
            auto * self = reinterpret_cast<ScriptedInput *>(s);
            return self->pos < self->items.size() ? self->items[self->pos] : MARKER_EOS;
        };
    }
};

TEST(TeeInputStream, CopiesMessageIncludingEndButNotEndOfStream) {
    ScriptedInput src({'h', 3, 'i', 0, 2, MARKER_EOM, MARKER_EOS});
    RecordingStream copy;
    TeeInputStream tee;
    InputStream * inp = tee_input_stream_init(&tee, &src.inp, &copy.out);
    EXPECT_EQ(peek_stream(inp), 'h');
    EXPECT_TRUE(copy.all().empty()); /* peek copies nothing */
    std::vector<int> read;
    // MARKER_EOS ends the loop before it is stored, so read and the copy can be held against the
    // same expected list.
    for (int c; (c = read_stream(inp)) != MARKER_EOS;) read.push_back(c);
    std::vector<int> expect = {'h', 3, 'i', 0, 2, MARKER_EOM};
    EXPECT_EQ(read, expect);
    EXPECT_EQ(copy.all(), expect);
    /* bytes 0 to 3 and the marker went through write, never the direct buffer */
    EXPECT_EQ(copy.writes, 4);
}

TEST(TeeInputStream, ReadsSourceWindowDirectly) {
    unsigned char data[] = {'x', 'y'};
    InputStream src;
    memory_input_stream_init(&src, data, sizeof data);
    RecordingStream copy;
    TeeInputStream tee;
    InputStream * inp = tee_input_stream_init(&tee, &src, &copy.out);
    EXPECT_EQ(read_stream(inp), 'x');
    EXPECT_EQ(read_stream(inp), 'y');
    EXPECT_EQ(read_stream(inp), MARKER_EOS);
    // Bytes taken from the source's window must still reach the copy, and the MARKER_EOS read last
    // must not.
    EXPECT_EQ(copy.all(), (std::vector<int>{'x', 'y'}));
}

} // namespace
