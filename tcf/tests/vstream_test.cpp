// Virtual streams and the Streams command bodies, driven directly on in-memory channels: ring
// capacity, end of stream, several readers, wrap-around, pending writes that wait for room, the
// order of replies when a client goes, and events that must not reach an owner that has let go.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel_mem.h"
#include "errors.h"
#include "events.h"
#include "memory.h"
#include "okaptest/raw_wire.h"
#include "streams_service.h"
#include "vstream.h"

namespace {

using Parts = std::vector<std::string>;

/* Decodes framed output into messages of 0-separated parts (raw blocks are not used here). */
std::vector<Parts> messages(MemChannel * mc) {
    size_t n = 0;
    char * data = mem_channel_take_output(mc, &n);
    std::vector<Parts> out;
    Parts cur;
    std::string part;
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(data[i]);
        // Byte 3 is an escape: followed by 0 it stands for a literal 3 inside a part, followed by
        // any other code it ends the message. A lone 3 as the very last byte is kept as text.
        if (c == 3 && i + 1 < n) {
            unsigned char code = static_cast<unsigned char>(data[++i]);
            if (code == 0) {
                part += '\x03';
                continue;
            }
            // A part that lacks its closing 0 is still kept. When the 0 was there, the part has
            // already been pushed and is empty here, so no extra part appears.
            if (!part.empty()) cur.push_back(part);
            part.clear();
            out.push_back(cur);
            cur.clear();
            continue;
        }
        if (c == 0) {
            cur.push_back(part);
            part.clear();
        } else {
            part += static_cast<char>(c);
        }
    }
    loc_free(data);
    // Bytes after the last end marker are an unfinished message and are not returned.
    return out;
}

void stop_now(void *) { stop_event_loop(); }

/* Runs every event queued so far, and those they post, a few rounds deep. */
void pump() {
    // The stop is queued behind the events already waiting, so a round runs those and then leaves
    // the loop. Events they post land behind the stop and run in the next round, so chains up to
    // four deep are covered.
    for (int i = 0; i < 4; i++) {
        post_event(stop_now, nullptr);
        run_event_loop();
    }
}

struct Events {
    std::vector<int> seen;
    // The function is static so that it fits a plain callback; the recorder itself comes back
    // through arg.
    static void record(VStream *, int event, void * arg) { static_cast<Events *>(arg)->seen.push_back(event); }
};

std::string id_of(VStream * s) {
    char buf[VSTREAM_TEXT_SIZE];
    vstream_id_text(s, buf, sizeof buf);
    return buf;
}

class VStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Suite set-up can run again in the same process when the tests are repeated, and the
        // queue and the service must be initialised once. The queue comes first.
        static bool ready = false;
        if (!ready) {
            init_event_queue();
            static ProtocolContext * p = protocol_alloc(); /* the server's, kept for the run */
            streams_service_init(p);
            ready = true;
        }
    }

    void SetUp() override {
        a = mem_channel_new(1);
        b = mem_channel_new(1);
        // No handshake runs on these channels, so the connected state is set by hand.
        mem_channel_of(a)->state = CHANNEL_CONNECTED;
        mem_channel_of(b)->state = CHANNEL_CONNECTED;
    }

    void TearDown() override {
        for (VStream * s : streams) {
            // This reads the stream, so a test that releases a stream itself must also clear the
            // list.
            std::string id = id_of(s);
            if (vstream_lookup(id.c_str()) != s) continue;
            /* clients made directly on channels that are never closed go with their stream */
            for (MemChannel * m : {a, b}) {
                if (VStreamClient * c = vstream_client_find(mem_channel_of(m), id.c_str())) vstream_client_dispose(c);
            }
            vstream_release(s);
        }
        // The channels go last because clients refer to them. The final pump runs events left over
        // from the test, so that they do not turn up in the next one.
        mem_channel_dispose(a);
        mem_channel_dispose(b);
        pump();
    }

    VStream * create(int access, size_t size, Events * ev = nullptr) {
        VStream * s = nullptr;
        vstream_create("Test", nullptr, size, access, ev ? Events::record : nullptr, ev, &s);
        // Keeping the stream in the list is what gets it released in TearDown.
        streams.push_back(s);
        return s;
    }

    size_t put(VStream * s, const std::string & bytes, int eos = 0) {
        // A short count is not an error: the call must succeed even when the stream takes fewer
        // bytes than offered, or none.
        size_t done = 0;
        EXPECT_EQ(0, vstream_put_data(s, bytes.data(), bytes.size(), &done, eos));
        return done;
    }

    MemChannel * a = nullptr;
    MemChannel * b = nullptr;
    std::vector<VStream *> streams;
};

TEST_F(VStreams, RingHoldsExactlyTheRequestedSize) {
    VStream * s = create(VSTREAM_ACCESS_WRITE, 10);
    EXPECT_EQ(10u, put(s, "0123456789x"));
    EXPECT_EQ(0u, put(s, "y"));
    char buf[4];
    size_t got = 0;
    // Starts at 1 so that the check below proves the call clears it.
    int eos = 1;
    vstream_get_data(s, buf, sizeof buf, &got, &eos);
    EXPECT_EQ(4u, got);
    EXPECT_EQ(0, eos);
    // Reading four bytes freed four places, so only "abcd" of the six bytes fits.
    EXPECT_EQ(4u, put(s, "abcdef"));
}

TEST_F(VStreams, EndOfStreamComesWithTheLastBytesOnly) {
    Events ev;
    VStream * s = create(VSTREAM_ACCESS_WRITE, 10, &ev);
    EXPECT_EQ(3u, put(s, "abc", 1));
    size_t done = 0;
    // Once the end is marked, a further put fails, even though the ring has room for the byte.
    EXPECT_EQ(-1, vstream_put_data(s, "d", 1, &done, 0));
    EXPECT_EQ(ERR_END_OF_FILE, errno);
    char buf[8];
    size_t got = 0;
    int eos = 0;
    // The end is already marked, but one of the three bytes is still unread, so eos stays 0. It
    // turns 1 with the read that takes the last byte.
    vstream_get_data(s, buf, 2, &got, &eos);
    EXPECT_EQ(0, eos);
    vstream_get_data(s, buf, 8, &got, &eos);
    EXPECT_EQ(1u, got);
    EXPECT_EQ(1, eos);
    // No event has run so far, so the pump below also reaches the data event of the first put. By
    // then the reader has seen the end, and neither event may be delivered.
    ev.seen.clear();
    vstream_put_data(s, "e", 1, &done, 0); // refused, but still announces data
    pump();
    EXPECT_TRUE(ev.seen.empty()) << "a data event after the end of stream was delivered";
}

TEST_F(VStreams, BytesStayUntilEveryReaderHasThem) {
    Events ev;
    VStream * s = create(VSTREAM_ACCESS_READ, 16, &ev);
    VStreamClient * ca = vstream_client_new(s, mem_channel_of(a));
    VStreamClient * cb = vstream_client_new(s, mem_channel_of(b));
    put(s, "hello!");
    // The limit of 100 is only an upper bound: the reply carries the six bytes there are. The
    // update call that follows frees what every reader has passed, which is nothing while cb is
    // still at the start.
    vstream_send_read_reply(ca, "1", 100);
    vstream_update_read_position(s);
    EXPECT_EQ(6u, vstream_buffered(s));
    pump();
    EXPECT_TRUE(ev.seen.empty());
    vstream_send_read_reply(cb, "2", 3);
    vstream_update_read_position(s);
    // ca is at 6 and cb at 3. The slowest reader decides, so 6 - 3 = 3 bytes stay, and the freed
    // room posts the space event.
    EXPECT_EQ(3u, vstream_buffered(s));
    pump();
    EXPECT_EQ((std::vector<int>{VSTREAM_EVENT_SPACE}), ev.seen);
    auto ma = messages(a);
    ASSERT_EQ(1u, ma.size());
    // The third part is the data in base64, here "hello!". The empty fourth part means no error,
    // and the last part is the end-of-stream flag.
    EXPECT_EQ((Parts{"R", "1", "\"aGVsbG8h\"", "", "0", "false"}), ma[0]);
    auto mb = messages(b);
    ASSERT_EQ(1u, mb.size());
    // This is "hel", the three bytes cb asked for.
    EXPECT_EQ("\"aGVs\"", mb[0][2]);
}

TEST_F(VStreams, ReaderlessStreamDropsBytesAndFreesRoom) {
    Events ev;
    VStream * s = create(VSTREAM_ACCESS_READ, 4, &ev);
    EXPECT_EQ(4u, put(s, "abcd"));
    // With no client connected there is nobody to keep the bytes for, so the ring is empty again
    // at once and the owner is told that there is room.
    EXPECT_EQ(0u, vstream_buffered(s));
    pump();
    EXPECT_EQ((std::vector<int>{VSTREAM_EVENT_SPACE}), ev.seen);
}

TEST_F(VStreams, NewReaderStartsAtOldestHeldByteAndWrapsInOrder) {
    VStream * s = create(VSTREAM_ACCESS_READ, 8);
    VStreamClient * ca = vstream_client_new(s, mem_channel_of(a));
    put(s, "012345");
    vstream_send_read_reply(ca, "1", 6);
    // This frees "012345", so the next put has room and the oldest held byte becomes "A". That is
    // where a client made from now on starts.
    vstream_update_read_position(s);
    put(s, "ABCDEF"); // wraps around the end of the ring
    VStreamClient * cb = vstream_client_new(s, mem_channel_of(b));
    vstream_send_read_reply(cb, "2", 4);
    auto mb = messages(b);
    ASSERT_EQ(1u, mb.size());
    EXPECT_EQ("\"QUJDRA==\"", mb[0][2]); // "ABCD"
}

TEST_F(VStreams, DisposedClientGetsDisposedEventThenCanceledReadsInOrder) {
    VStream * s = create(VSTREAM_ACCESS_READ, 8);
    std::string id = id_of(s);
    TcfChannel * ch = mem_channel_of(a);
    ASSERT_EQ(0, streams_connect(ch, "c", id.c_str()));
    ASSERT_EQ(0, streams_read(ch, "r1", id.c_str(), 4));
    ASSERT_EQ(0, streams_read(ch, "r2", id.c_str(), 4));
    EXPECT_TRUE(messages(a).empty()) << "reads without data must wait";
    // Disconnecting drops the client while two reads wait. The disposed event must come out first,
    // then the reads in the order they were made.
    ASSERT_EQ(0, streams_disconnect(ch, "d", id.c_str()));
    auto m = messages(a);
    // No message carries the tokens "c" or "d", so the connect and disconnect bodies write no
    // reply of their own.
    ASSERT_EQ(3u, m.size());
    EXPECT_EQ("disposed", m[0][2]);
    EXPECT_EQ("r1", m[1][1]);
    EXPECT_EQ("r2", m[2][1]);
    // A canceled read carries its error report in the fourth part and also reports the end of the
    // stream, so the client stops reading.
    EXPECT_NE(std::string::npos, m[2][3].find("\"Code\":6"));
    EXPECT_EQ("true", m[2][5]);
}

TEST_F(VStreams, EndOfStreamServesEveryPendingRead) {
    VStream * s = create(VSTREAM_ACCESS_READ, 8);
    std::string id = id_of(s);
    ASSERT_EQ(0, streams_connect(mem_channel_of(a), "c", id.c_str()));
    ASSERT_EQ(0, streams_connect(mem_channel_of(b), "c", id.c_str()));
    ASSERT_EQ(0, streams_read(mem_channel_of(a), "ra", id.c_str(), 4));
    ASSERT_EQ(0, streams_read(mem_channel_of(b), "rb", id.c_str(), 4));
    // An empty put with the end flag adds no bytes but must answer the waiting reads on both
    // channels. The replies are there without running the event loop.
    put(s, "", 1);
    for (MemChannel * mc : {a, b}) {
        auto m = messages(mc);
        ASSERT_EQ(1u, m.size());
        // A read that ends without data gives null, not an empty string.
        EXPECT_EQ("null", m[0][2]);
        EXPECT_EQ("true", m[0][5]);
    }
}

/* Data argument of a write: a base64 string read from memory. */
int write_body(TcfChannel * ch, const char * token, const std::string & id, int32_t size, const std::string & b64) {
    // The input stream and its text are locals, so streams_write must take the bytes it needs
    // before it returns, even when the write then waits for room.
    InputStream in;
    std::string arg = "\"" + b64 + "\"";
    memory_input_stream_init(&in, arg.data(), arg.size());
    return streams_write(ch, token, id.c_str(), size, &in);
}

TEST_F(VStreams, WriteBeyondTheRoomWaitsAndLaterWritesQueueBehindIt) {
    VStream * s = create(VSTREAM_ACCESS_WRITE, 100);
    std::string id = id_of(s);
    TcfChannel * ch = mem_channel_of(a);
    ASSERT_EQ(0, streams_connect(ch, "c", id.c_str()));
    std::string big(300, 'x');
    // Of the 300 bytes 100 fill the ring and 200 wait. The three bytes of w2 and the end of stream
    // may not overtake them, or the reader would get them out of order.
    ASSERT_EQ(0, write_body(ch, "w1", id, 300, wire_test::base64(big)));
    ASSERT_EQ(0, write_body(ch, "w2", id, 3, wire_test::base64("abc")));
    ASSERT_EQ(0, streams_eos(ch, "e", id.c_str()));
    // A write is answered when its last byte is in the ring, so nothing has been answered yet.
    EXPECT_TRUE(messages(a).empty());
    EXPECT_EQ(100u, vstream_buffered(s));
    std::string got;
    int eos = 0;
    // Each read makes room that the waiting writes refill at once. The 303 bytes need at least
    // five reads of 64; the limit of 20 keeps a stalled stream from looping for ever.
    for (int i = 0; i < 20 && !eos; i++) {
        char buf[64];
        size_t n = 0;
        vstream_get_data(s, buf, sizeof buf, &n, &eos);
        got.append(buf, n);
    }
    EXPECT_EQ(1, eos);
    EXPECT_EQ(big + "abc", got);
    auto m = messages(a);
    // One reply per command, in the order of the commands. A write reply has an error part but no
    // data part.
    ASSERT_EQ(3u, m.size());
    EXPECT_EQ((Parts{"R", "w1", ""}), m[0]);
    EXPECT_EQ((Parts{"R", "w2", ""}), m[1]);
    EXPECT_EQ((Parts{"R", "e", ""}), m[2]);
}

TEST_F(VStreams, WriteSizeMustMatchAndNotBeNegative) {
    VStream * s = create(VSTREAM_ACCESS_WRITE, 100);
    std::string id = id_of(s);
    TcfChannel * ch = mem_channel_of(a);
    ASSERT_EQ(0, streams_connect(ch, "c", id.c_str()));
    // The text decodes to 12 bytes while the command announces 10, so the write is refused.
    EXPECT_EQ(-1, write_body(ch, "w", id, 10, wire_test::base64("abcdefghijkl")));
    EXPECT_EQ(ERR_INVALID_DATA_SIZE, errno);
    EXPECT_EQ(-1, write_body(ch, "w", id, -5, wire_test::base64("abc")));
    EXPECT_EQ(ERR_INVALID_DATA_SIZE, errno);
    // A write that names no known stream fails as well.
    EXPECT_EQ(-1, write_body(ch, "w", "PYQZVS424242", 3, wire_test::base64("abc")));
}

TEST_F(VStreams, BytesWaitingBehindAFullStreamAreCappedPerClient) {
    VStream * s = create(VSTREAM_ACCESS_WRITE, 16);
    std::string id = id_of(s);
    TcfChannel * ch = mem_channel_of(a);
    ASSERT_EQ(0, streams_connect(ch, "c", id.c_str()));
    // Of the first write 16 bytes go into the ring and half the cap + 48 wait. The second finds
    // the ring full and would add half the cap + 64, which makes 112 more than the cap allows.
    const size_t n = static_cast<size_t>(STREAMS_HOLD_MAX / 2 + 64); /* 16 bytes fit the ring */
    /* Appended, not "literal" + string: g++ 12 -O2 misreads that as an overlapping copy. */
    std::string arg(1, '(');
    // This is the binary form of the argument: the length in parentheses, then that many raw
    // bytes, with no base64.
    arg += std::to_string(n) + ")" + std::string(n, 'x');
    for (const char * token : {"w1", "w2"}) {
        InputStream in;
        memory_input_stream_init(&in, arg.data(), arg.size());
        int rc = streams_write(ch, token, id.c_str(), static_cast<int32_t>(n), &in);
        if (token[1] == '1') {
            EXPECT_EQ(0, rc) << "the first write waits";
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(ERR_BUFFER_OVERFLOW, errno);
        }
    }
    // The first write is still waiting, and the refused one reports only through its return value
    // and errno.
    EXPECT_TRUE(messages(a).empty());
}

TEST_F(VStreams, PendingWriteIsCanceledWhenItsChannelCloses) {
    VStream * s = create(VSTREAM_ACCESS_WRITE, 4);
    std::string id = id_of(s);
    TcfChannel * ch = mem_channel_of(a);
    ASSERT_EQ(0, streams_connect(ch, "c", id.c_str()));
    // Four of the eight bytes fit, so the write is still waiting when the channel closes.
    ASSERT_EQ(0, write_body(ch, "w", id, 8, wire_test::base64("abcdefgh")));
    notify_channel_created(ch);
    notify_channel_opened(ch);
    // The close notice is sent by hand. It must dispose the client on this channel, which cancels
    // the write after the disposed event.
    notify_channel_closed(ch);
    auto m = messages(a);
    ASSERT_EQ(2u, m.size());
    EXPECT_EQ("disposed", m[0][2]);
    EXPECT_EQ("w", m[1][1]);
    // The error is in the third part here, because write replies have no data part.
    EXPECT_NE(std::string::npos, m[1][2].find("\"Code\":6"));
}

TEST_F(VStreams, EventsAreCheckedWhenTheyRunNotWhenPosted) {
    Events ev;
    VStream * s = create(VSTREAM_ACCESS_WRITE, 8, &ev);
    std::string id = id_of(s);
    put(s, "abc"); // posts a data event
    // The event is already queued at this point, so removing the callback must still stop it.
    vstream_set_callback(s, nullptr, nullptr);
    pump();
    EXPECT_TRUE(ev.seen.empty());
    vstream_set_callback(s, Events::record, &ev);
    put(s, "d");
    vstream_release(s); // released before the event runs: nothing is delivered, nothing breaks
    pump();
    EXPECT_TRUE(ev.seen.empty());
    EXPECT_EQ(nullptr, vstream_lookup(id.c_str()));
    // The stream is gone, so TearDown must not read it through the list.
    streams.clear();
}

TEST_F(VStreams, ReleasedStreamStaysReadableByItsClient) {
    VStream * s = create(VSTREAM_ACCESS_READ, 8);
    std::string id = id_of(s);
    TcfChannel * ch = mem_channel_of(a);
    ASSERT_EQ(0, streams_connect(ch, "c", id.c_str()));
    put(s, "xyz", 1);
    // Release takes the stream out of the lookup, but the connected client keeps the record and
    // its unread bytes.
    vstream_release(s);
    streams.clear();
    EXPECT_EQ(nullptr, vstream_lookup(id.c_str()));
    // The read goes by the same id that the lookup no longer finds: the channel's own client is
    // enough to reach the stream.
    ASSERT_EQ(0, streams_read(ch, "r", id.c_str(), 10));
    auto m = messages(a);
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ("\"eHl6\"", m[0][2]);
    EXPECT_EQ("true", m[0][5]);
    // The last client goes here, so nothing holds the record any longer.
    ASSERT_EQ(0, streams_disconnect(ch, "d", id.c_str()));
    pump(); // the record is freed now (ASan reports any later use)
}

TEST_F(VStreams, IdsRestartOnlyOnceEveryStreamIsGone) {
    VStream * s = create(VSTREAM_ACCESS_READ, 8);
    std::string id = id_of(s);
    EXPECT_EQ(0, vstream_reset_ids()); /* a live stream keeps its id unique */
    EXPECT_NE(id, id_of(create(VSTREAM_ACCESS_READ, 8)));
    for (VStream * v : streams) vstream_release(v);
    streams.clear();
    // Lets the event loop finish the releases before the ids are reset.
    pump();
    EXPECT_EQ(1, vstream_reset_ids());
    VStream * again = create(VSTREAM_ACCESS_READ, 8);
    // After the reset numbering starts at 0 again.
    EXPECT_EQ(VSTREAM_ID_PREFIX "0", id_of(again));
}

TEST_F(VStreams, ApartStreamsAreNamedOnlyByTheirOwnForm) {
    VStream * plain = create(VSTREAM_ACCESS_READ, 8);
    VStream * apart = create(VSTREAM_ACCESS_READ | VSTREAM_ID_APART, 8);
    std::string plain_id = id_of(plain);
    std::string apart_id = id_of(apart);
    EXPECT_EQ(VSTREAM_APART_ID_PREFIX + std::to_string(apart->id), apart_id);
    // The apart flag only selects the form of the id and is not kept among the access bits.
    EXPECT_EQ(VSTREAM_ACCESS_READ, apart->access);
    const std::string plain_number = plain_id.substr(strlen(VSTREAM_ID_PREFIX));
    const std::string apart_number = apart_id.substr(strlen(VSTREAM_APART_ID_PREFIX));
    // A number is valid only behind the prefix of its own form. Swapping the prefixes must find
    // nothing, and neither must a prefix without a number.
    struct Case {
        std::string id;
        VStream * found;
    } cases[] = {
        {plain_id, plain},
        {apart_id, apart},
        {VSTREAM_ID_PREFIX + apart_number, nullptr},
        {VSTREAM_APART_ID_PREFIX + plain_number, nullptr},
        {VSTREAM_APART_ID_PREFIX, nullptr},
    };
    TcfChannel * ch = mem_channel_of(a);
    for (const Case & c : cases) {
        EXPECT_EQ(c.found, vstream_lookup(c.id.c_str())) << c.id;
        // Connecting must agree with the lookup, so a stream cannot be reached by a name the
        // lookup refuses.
        EXPECT_EQ(c.found != nullptr ? 0 : -1, streams_connect(ch, "c", c.id.c_str())) << c.id;
    }
    EXPECT_NE(nullptr, vstream_client_find(ch, apart_id.c_str()));
    EXPECT_EQ(nullptr, vstream_client_find(ch, (VSTREAM_ID_PREFIX + apart_number).c_str()));
    EXPECT_EQ(0, streams_disconnect(ch, "d", apart_id.c_str()));
    EXPECT_EQ(0, streams_disconnect(ch, "d", plain_id.c_str()));
    messages(a);
}

} // namespace
