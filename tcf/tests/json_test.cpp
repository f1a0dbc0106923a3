/* JSON writer and reader: exact texts of the writers, decoding of every reader, byte arrays in
 * both forms, error objects and their member order, and malformed input that must throw one of
 * the four JSON error codes instead of returning a partial value. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "errors.h"
#include "json.h"
#include "memory.h"
#include "streams.h"
#include "wire_util.h"

using wire_test::thrown_code;
using wire_test::thrown_slot;

namespace {

// Pairs two small stream doubles with the code under test: writers print into a Recorder, readers
// take their text from an Input, and round-trip tests feed the text of the first into the second.
// Failures are seen as error codes, because thrown_code and thrown_slot turn a throw into a number
// and give 0 when nothing was thrown. The framework is set up before each test body, and no stream
// is shared between tests.
class JsonTest : public ::testing::Test {
protected:
    void SetUp() override { wire_test::init_framework(); }
};

/* Output stream that records text and the sizes of write_block calls. */
struct Recorder {
    // Has to stay the first member: both callbacks get a pointer to this stream and cast it
    // straight back to the Recorder around it.
    OutputStream out{};
    std::string text;
    // Sizes in call order, so a test can tell how the bytes were grouped, which the joined text no
    // longer shows.
    std::vector<size_t> blocks;
    // A nonzero zero_copy makes the byte array writer choose the raw "(n)" form; the default 0
    // leads to base64.
    explicit Recorder(int zero_copy = 0) {
        out.supports_zero_copy = zero_copy;
        out.write = [](OutputStream * o, int item) {
            Recorder * r = reinterpret_cast<Recorder *>(o);
            // Negative items are stream markers, not bytes; they are recorded as '#' so that a
            // stray one shows up in the compared text.
            r->text.push_back(item < 0 ? '#' : (char)item);
        };
        out.write_block = [](OutputStream * o, const char * b, size_t n) {
            Recorder * r = reinterpret_cast<Recorder *>(o);
            r->text.append(b, n);
            r->blocks.push_back(n);
        };
    }
};

// Runs fn against a fresh Recorder and returns the text alone; a test that needs the block sizes
// makes its own Recorder.
template <class Fn> std::string written(Fn fn, int zero_copy = 0) {
    Recorder r(zero_copy);
    fn(&r.out);
    return r.text;
}

/* An input stream over text, like a channel's input for one argument. */
struct Input {
    // The stream is given the address of these bytes, so they are held here for as long as the
    // stream is. Moving an Input could leave that address pointing at the old string.
    std::string data;
    InputStream in{};
    explicit Input(std::string s) : data(std::move(s)) {
        memory_input_stream_init(&in, data.data(), data.size());
    }
    // Takes the next item after a reader has finished, to check how far that reader went.
    int next() { return read_stream(&in); }
};

// Takes ownership of p: the text is copied before the block is freed. Null becomes "<null>", so a
// null result can't pass for an empty string.
std::string take(char * p) {
    std::string s = p ? p : "<null>";
    loc_free(p);
    return s;
}

TEST_F(JsonTest, NumbersAreWrittenInDecimal) {
    // INT32_MIN has no positive counterpart in 32 bits, so a writer that simply negates the value
    // and prints its digits would overflow here. The 64-bit case below is the same.
    EXPECT_EQ(written([](OutputStream * o) { json_write_int32(o, INT32_MIN); }), "-2147483648");
    EXPECT_EQ(written([](OutputStream * o) { json_write_int64(o, INT64_MIN); }),
              "-9223372036854775808");
    EXPECT_EQ(written([](OutputStream * o) { json_write_uint64(o, 0); }), "0");
    EXPECT_EQ(written([](OutputStream * o) { json_write_uint32(o, 4294967295u); }), "4294967295");
    EXPECT_EQ(written([](OutputStream * o) { json_write_int32(o, 7); }), "7");
    // JSON has no number for infinity or NaN, so both are written as null.
    EXPECT_EQ(written([](OutputStream * o) { json_write_double(o, 1.0 / 0.0); }), "null");
    EXPECT_EQ(written([](OutputStream * o) { json_write_double(o, std::nan("")); }), "null");
    // Any nonzero int counts as true, not just 1.
    EXPECT_EQ(written([](OutputStream * o) { json_write_bool(o, 5); }), "true");
    EXPECT_EQ(written([](OutputStream * o) { json_write_bool(o, 0); }), "false");
}

TEST_F(JsonTest, DoublesReadBackExactly) {
    // The values include 5e-324, the smallest subnormal double, and 0.1, which has no exact binary
    // form. The comparison is exact, so a writer that printed too few digits would fail.
    for (double v : {0.0, 1.5, -2.25, 1e300, 5e-324, 0.1, 123456789.125}) {
        Input in(written([&](OutputStream * o) { json_write_double(o, v); }));
        EXPECT_EQ(json_read_double(&in.in), v);
    }
}

TEST_F(JsonTest, EveryFlaggedByteIsEscaped) {
    // Starts at 1 because json_write_string takes a C string, in which a 0 byte is the end.
    for (int b = 1; b < 256; b++) {
        char text[2] = {(char)b, 0};
        std::string got = written([&](OutputStream * o) { json_write_string(o, text); });
        std::string expect;
        switch (b) {
        case 8: expect = "\\b"; break;
        case 9: expect = "\\t"; break;
        case 10: expect = "\\n"; break;
        case 12: expect = "\\f"; break;
        case 13: expect = "\\r"; break;
        case '"': expect = "\\\""; break;
        case '\\': expect = "\\\\"; break;
        default:
            if (b < 0x20 || b == 0x7F) {
                char u[8];
                snprintf(u, sizeof(u), "\\u%04X", b);
                expect = u;
            } else {
                expect = std::string(1, (char)b);
            }
        }
        EXPECT_EQ(got, "\"" + expect + "\"") << "byte " << b;
        // Ties the table to the writer: an expected text longer than one character means the byte
        // was escaped, and just those bytes must have a nonzero entry.
        EXPECT_EQ(json_escape_table[b] != 0, expect.size() > 1) << "byte " << b;
    }
}

TEST_F(JsonTest, StringsKeepUtf8AndStopAtNul) {
    const char mixed[] = "\x01\x0a\x1f\x7f\xc3\xa9";
    EXPECT_EQ(written([&](OutputStream * o) { json_write_string(o, mixed); }),
              "\"\\u0001\\n\\u001F\\u007F\xc3\xa9\"");
    EXPECT_EQ(written([](OutputStream * o) { json_write_string_len(o, "a\0b", 3); }),
              "\"a\\u0000b\"");
    EXPECT_EQ(written([](OutputStream * o) { json_write_string(o, "a\0b"); }), "\"a\"");
    EXPECT_EQ(written([](OutputStream * o) { json_write_string(o, nullptr); }), "null");
    // A null pointer wins over the length: 3 is ignored and nothing is read through the pointer.
    EXPECT_EQ(written([](OutputStream * o) { json_write_string_len(o, nullptr, 3); }), "null");
}

TEST_F(JsonTest, EveryByteValueSurvivesAStringRoundTrip) {
    std::string all;
    for (int b = 0; b < 256; b++) all.push_back((char)b);
    Input in(written([&](OutputStream * o) { json_write_string_len(o, all.data(), all.size()); }));
    std::vector<char> buf(512);
    // The buffer has room for the 256 bytes and a terminator. The length must come from the return
    // value, since byte 0 is part of the data and strlen would give 0.
    int n = json_read_string_buf(&in.in, buf.data(), buf.size());
    ASSERT_EQ(n, 256);
    EXPECT_EQ(std::string(buf.data(), 256), all);
}

TEST_F(JsonTest, ByteArraysInBothForms) {
    const char five[] = "ab\x03\x00z";
    // Bytes 61 62 03 make the group YWID; the remaining 00 7A make AHo and one pad.
    EXPECT_EQ(written([&](OutputStream * o) { json_write_binary(o, five, 5); }), "\"YWIDAHo=\"");
    Recorder raw(1);
    json_write_binary(&raw.out, five, 5);
    EXPECT_EQ(raw.text, std::string("(5)ab\x03\x00z", 8));
    ASSERT_FALSE(raw.blocks.empty());
    // The body must arrive as one block of 5 after the "(5)" prefix, not byte by byte through
    // write.
    EXPECT_EQ(raw.blocks.back(), 5u);
    // An empty array is written as "" even on a zero-copy stream, and a null pointer as null
    // whatever its size.
    EXPECT_EQ(written([](OutputStream * o) { json_write_binary(o, "", 0); }, 1), "\"\"");
    EXPECT_EQ(written([](OutputStream * o) { json_write_binary(o, nullptr, 4); }, 1), "null");
}

TEST_F(JsonTest, Base64WrittenInPiecesEqualsWrittenAtOnce) {
    const char bytes[] = "12345678";
    std::string whole = written([&](OutputStream * o) { json_write_binary(o, bytes, 8); });
    // Each split adds up to 8 but cuts the three-byte base64 groups differently. With 1, 1, 4, 2
    // the first group is completed by the third call, so the writer has to carry leftover bytes
    // from call to call.
    for (std::vector<size_t> pieces : {std::vector<size_t>{1, 1, 4, 2}, {2, 2, 2, 2}, {7, 1}, {3, 5}}) {
        std::string got = written([&](OutputStream * o) {
            JsonBinaryWriter w;
            // The total size is given before any data, so the pieces written before the end call
            // must add up to it.
            json_binary_writer_begin(&w, o, 8);
            size_t at = 0;
            for (size_t p : pieces) {
                json_binary_writer_write(&w, bytes + at, p);
                at += p;
            }
            json_binary_writer_end(&w);
        });
        EXPECT_EQ(got, whole);
    }
}

TEST_F(JsonTest, Base64EncoderHandsOverStagedBlocks) {
    std::vector<char> data(200, 'x');
    Recorder r;
    // 200 bytes are 66 full groups and 2 bytes over: 66 * 4 + 4 = 268 characters. The first 192
    // bytes fill a block of 256, and the last 8 bytes give the 12 that follow.
    EXPECT_EQ(base64_encode_to_stream(&r.out, data.data(), data.size()), 268u);
    EXPECT_EQ(r.blocks, (std::vector<size_t>{256, 12}));
}

TEST_F(JsonTest, IntegerReaders) {
    // Leading white space is skipped and a minus sign is taken, but a plus sign, null and a sign
    // without digits are syntax errors. In " 42x" the number ends at the first character that is
    // not a digit.
    struct Case {
        const char * text;
        int64_t value;
        int error;
    } cases[] = {
        {"-0", 0, 0},       {" 42x", 42, 0},      {"+1", 0, ERR_JSON_SYNTAX},
        {"null", 0, ERR_JSON_SYNTAX}, {"-", 0, ERR_JSON_SYNTAX}, {"", 0, ERR_JSON_SYNTAX},
        {"\n\t 2147483647", 2147483647, 0},
    };
    for (const Case & c : cases) {
        Input in(c.text);
        int32_t v = 0;
        EXPECT_EQ(thrown_code([&] { v = json_read_int32(&in.in); }), c.error) << c.text;
        if (c.error == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    Input x(" 42x");
    EXPECT_EQ(json_read_int32(&x.in), 42);
    // The character that ended the number is still in the stream, so the caller can go on to check
    // for a comma or a bracket.
    EXPECT_EQ(x.next(), 'x');
    // Range is not checked: 4294967296 is 2^32 and wraps to 0 in 32 bits, and "-1" read as
    // unsigned gives the largest value.
    Input wrap("4294967296");
    EXPECT_EQ(json_read_uint32(&wrap.in), 0u);
    Input neg("-1");
    EXPECT_EQ(json_read_uint64(&neg.in), UINT64_MAX);
    Input big("-9223372036854775808");
    EXPECT_EQ(json_read_int64(&big.in), INT64_MIN);
}

TEST_F(JsonTest, DoubleReaderLimits) {
    Input e("1e3");
    EXPECT_EQ(json_read_double(&e.in), 1000.0);
    // 255 characters are the longest number text accepted; one more is reported as an overflow,
    // not cut short.
    Input ok(std::string(255, '1'));
    EXPECT_EQ(thrown_code([&] { json_read_double(&ok.in); }), 0);
    Input too_long(std::string(256, '1'));
    EXPECT_EQ(thrown_code([&] { json_read_double(&too_long.in); }), ERR_BUFFER_OVERFLOW);
    // The text is refused as a whole; the reader does not return 1.2 and leave ".3" behind.
    Input dots("1.2.3");
    EXPECT_EQ(thrown_code([&] { json_read_double(&dots.in); }), ERR_JSON_SYNTAX);
    Input none("x");
    EXPECT_EQ(thrown_code([&] { json_read_double(&none.in); }), ERR_JSON_SYNTAX);
}

TEST_F(JsonTest, BoolReader) {
    Input t(" true");
    EXPECT_EQ(json_read_bool(&t.in), 1);
    Input f("false");
    EXPECT_EQ(json_read_bool(&f.in), 0);
    Input bad("tru");
    EXPECT_EQ(thrown_code([&] { json_read_bool(&bad.in); }), ERR_JSON_SYNTAX);
}

TEST_F(JsonTest, StringBufferCutsAndReportsFullLength) {
    char buf[4];
    Input cut("\"abcdef\"");
    // Three characters and the terminator fit in buf, yet the result is the full length 6. A
    // caller sees that the text was cut when the result is not less than the buffer size.
    EXPECT_EQ(json_read_string_buf(&cut.in, buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "abc");
    Input null_text(" null");
    // -1 tells null apart from an empty string, as the buffer holds "" in both cases.
    EXPECT_EQ(json_read_string_buf(&null_text.in, buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");
    Input number("12");
    EXPECT_EQ(thrown_code([&] { json_read_string_buf(&number.in, buf, sizeof(buf)); }),
              ERR_PROTOCOL_FORMAT);
}

TEST_F(JsonTest, StringEscapesDecode) {
    // Halves of a surrogate pair are decoded one at a time, three bytes each: D83D gives ED A0 BD
    // and DE00 gives ED B8 80, not one four-byte character. A value that does not start like a
    // string is ERR_PROTOCOL_FORMAT, while one that breaks off or has a bad escape is
    // ERR_JSON_SYNTAX.
    struct Case {
        const char * text;
        std::string value;
        int error;
    } cases[] = {
        {"\"\\u00e9\"", "\xc3\xa9", 0},
        {"\"\\u20AC\"", "\xe2\x82\xac", 0},
        {"\"\\uD83D\\uDE00\"", "\xed\xa0\xbd\xed\xb8\x80", 0},
        {"\"\\u0041\\/\\\\\\\"\"", "A/\\\"", 0},
        {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t", 0},
        {"\"\\x\"", "", ERR_JSON_SYNTAX},
        {"\"\\u12g4\"", "", ERR_JSON_SYNTAX},
        {"\"abc", "", ERR_JSON_SYNTAX},
        {"'abc'", "", ERR_PROTOCOL_FORMAT},
        {"nul", "", ERR_JSON_SYNTAX},
    };
    for (const Case & c : cases) {
        Input in(c.text);
        std::string got;
        int code = thrown_code([&] { got = take(json_read_string_alloc(&in.in)); });
        EXPECT_EQ(code, c.error) << c.text;
        if (c.error == 0) {
            EXPECT_EQ(got, c.value) << c.text;
        }
    }
    Input n("null");
    // A JSON null gives a null pointer, so callers must check before using the text.
    EXPECT_EQ(json_read_string_alloc(&n.in), nullptr);
}

TEST_F(JsonTest, ExpectCharNamesBothItems) {
    Input spaced("  :");
    EXPECT_EQ(thrown_code([&] { json_expect_char(&spaced.in, ':'); }), 0);
    Input comma(",");
    // The returned code is kept whole because the message is looked up from it; error_base_code
    // reduces it to the plain error code for comparison.
    int code = thrown_slot([&] { json_expect_char(&comma.in, ':'); });
    ASSERT_EQ(error_base_code(code), ERR_JSON_SYNTAX);
    EXPECT_NE(std::string(errno_to_str(code)).find("Expected ':', got ','"), std::string::npos);
    Input end("");
    code = thrown_slot([&] { json_expect_char(&end.in, ':'); });
    EXPECT_NE(std::string(errno_to_str(code)).find("Expected ':', got <eos>"), std::string::npos);
    // White space is skipped when looking for ':', but here the newline is itself the wrong item.
    // It is shown in octal, 012 being 10.
    Input nl("\n");
    code = thrown_slot([&] { json_expect_char(&nl.in, MARKER_EOM); });
    EXPECT_NE(std::string(errno_to_str(code)).find("Expected <eom>, got '\\012'"), std::string::npos);
}

TEST_F(JsonTest, StringLists) {
    Input three("[ \"a\", null, \"bc\" ]");
    int count = -1;
    char ** list = json_read_string_list(&three.in, &count);
    ASSERT_EQ(count, 3);
    // A null element reads as an empty string, so no entry before the count is null and the null
    // pointer after the last one marks the end without doubt.
    EXPECT_STREQ(list[0], "a");
    EXPECT_STREQ(list[1], "");
    EXPECT_STREQ(list[2], "bc");
    EXPECT_EQ(list[3], nullptr);
    // One call releases the list; its strings are not freed one by one and must not be used
    // afterwards.
    loc_free(list);
    Input empty("[]");
    list = json_read_string_list(&empty.in, &count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list[0], nullptr);
    loc_free(list);
    Input bad("[1]");
    EXPECT_EQ(thrown_code([&] { loc_free(json_read_string_list(&bad.in, &count)); }),
              ERR_PROTOCOL_FORMAT);
    // A null list gives a null pointer and an empty list gives an array with just the end mark;
    // the count is 0 for both.
    Input null_list("null");
    EXPECT_EQ(json_read_string_list(&null_list.in, &count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(JsonTest, ContainersCallBackPerMember) {
    Input obj("{ \"a\" : 1 , \"b\" : [ 2, 3 ] }");
    std::vector<std::string> names;
    std::vector<int64_t> values;
    auto * ctx = new std::pair<std::vector<std::string> *, std::vector<int64_t> *>(&names, &values);
    // The callback must read the member's value off the stream before it returns, as the object
    // reader next looks for a comma or the closing brace. The lambdas capture nothing, so their
    // state travels through the last argument. The result is 1 for an object and 0 for null.
    EXPECT_EQ(json_read_object_fields(&obj.in, [](InputStream * in, const char * name, void * arg) {
        auto * c = static_cast<std::pair<std::vector<std::string> *, std::vector<int64_t> *> *>(arg);
        c->first->push_back(name);
        if (std::string(name) == "a") {
            c->second->push_back(json_read_int64(in));
            return;
        }
        json_read_array(in, [](InputStream * in2, void * a2) {
            static_cast<std::vector<int64_t> *>(a2)->push_back(json_read_int64(in2));
        }, c->second);
    }, ctx), 1);
    delete ctx;
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(values, (std::vector<int64_t>{1, 2, 3}));
    Input null_obj("null");
    // The null callback is never reached here: null has no members, and in the next case an array
    // is refused before any member is read.
    EXPECT_EQ(json_read_object_fields(&null_obj.in, nullptr, nullptr), 0);
    Input not_obj("[1]");
    EXPECT_EQ(thrown_code([&] { json_read_object_fields(&not_obj.in, nullptr, nullptr); }),
              ERR_PROTOCOL_FORMAT);
}

TEST_F(JsonTest, RawAndBase64ArraysReadTheSame) {
    for (std::string text : {std::string("(3)abc"), std::string("\"YWJj\"")}) {
        Input whole(text);
        size_t size = 0;
        void * block = json_read_binary_alloc(&whole.in, &size);
        ASSERT_EQ(size, 3u) << text;
        EXPECT_EQ(std::string((char *)block, size), "abc");
        loc_free(block);

        // A second stream is needed since the first reader consumed its own. Asking for one byte
        // at a time makes the base64 form hand out the three bytes of YWJj over three calls.
        Input bytewise(text);
        JsonBinaryReader r;
        json_binary_reader_begin(&r, &bytewise.in);
        std::string got;
        char c;
        while (json_binary_reader_read(&r, &c, 1) == 1) got.push_back(c);
        json_binary_reader_end(&r);
        EXPECT_EQ(got, "abc") << text;
    }
    Input n("null");
    // Starts at a wrong value so that the 0 checked below must have been stored by the reader.
    size_t size = 9;
    EXPECT_EQ(json_read_binary_alloc(&n.in, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(JsonTest, Base64RoundTripsAtEveryLength) {
    std::string data = "\x00\xff\x10 abcdefg\x03";
    for (size_t len = 0; len <= data.size(); len++) {
        Input in(written([&](OutputStream * o) { json_write_binary(o, data.data(), len); }));
        size_t size = 0;
        void * block = json_read_binary_alloc(&in.in, &size);
        ASSERT_EQ(size, len);
        EXPECT_EQ(std::string((char *)block, size), data.substr(0, len));
        loc_free(block);
    }
}

/* A pad character ends the value after the bytes its group holds. */
TEST_F(JsonTest, Base64PadEndsTheValue) {
    // Q is 16, so QQ holds the bits 010000 010000, whose first eight are 0x41, "A". QUI holds two
    // bytes, and in QUJDQQ== a full group comes before the padded one.
    struct Case {
        const char * text;
        const char * bytes;
    } cases[] = {
        {"\"QQ==\"", "A"},
        {"\"QQ=x\"", "A"}, /* a third "=" ends the group whatever alphabet character follows */
        {"\"QUI=\"", "AB"},
        {"\"QUJDQQ==\"", "ABCA"},
    };
    for (const Case & c : cases) {
        Input in(c.text);
        size_t size = 0;
        void * block = nullptr;
        EXPECT_EQ(thrown_code([&] { block = json_read_binary_alloc(&in.in, &size); }), 0) << c.text;
        EXPECT_EQ(std::string((char *)block, size), c.bytes) << c.text;
        loc_free(block);
    }
}

TEST_F(JsonTest, MalformedBase64) {
    // The place of a bad character decides the error: inside a group it is invalid base64, while
    // at the start of a group it is taken as the end of the value, where the closing quote is then
    // missing. The last rows lack the quote, the opening character and the closing parenthesis.
    struct Case {
        const char * text;
        int error;
    } cases[] = {
        {"\"Q!==\"", ERR_INVALID_BASE64},  /* second character outside the alphabet */
        {"\"QU!=\"", ERR_INVALID_BASE64},
        {"\"QUJ!\"", ERR_INVALID_BASE64},
        {"\"QQ=}\"", ERR_INVALID_BASE64}, /* after a third "=", still alphabet or "=" */
        {"\"QUJD!\"", ERR_JSON_SYNTAX},    /* a bad first character ends the value */
        {"\"QUJD", ERR_JSON_SYNTAX},
        {"x", ERR_JSON_SYNTAX},
        {"(3x", ERR_JSON_SYNTAX},
    };
    for (const Case & c : cases) {
        Input in(c.text);
        size_t size = 0;
        // The free runs only when the reader returns; a throw leaves no block in the caller's
        // hands.
        EXPECT_EQ(thrown_code([&] { loc_free(json_read_binary_alloc(&in.in, &size)); }), c.error)
            << c.text;
    }
}

TEST_F(JsonTest, ValueTextIsCompact) {
    // White space goes between tokens but stays inside strings, as in "v w". A raw array is turned
    // into base64, so the copy is plain JSON text, and numbers keep their spelling: -1.5e+3 does
    // not become -1500.
    struct Case {
        std::string text;
        std::string copy;
    } cases[] = {
        {"{ \"a\" : [ 1 , true ] }", "{\"a\":[1,true]}"},
        {"\"x\\\"y\"", "\"x\\\"y\""},
        {std::string("(2)ab"), "\"YWI=\""},
        {" -1.5e+3 ", "-1.5e+3"},
        {"[ ]", "[]"},
        {"{ }", "{}"},
        {"[null,false,{\"k\":\"v w\"}]", "[null,false,{\"k\":\"v w\"}]"},
    };
    for (const Case & c : cases) {
        Input in(c.text);
        EXPECT_EQ(take(json_read_value_text(&in.in)), c.copy) << c.text;
    }
}

TEST_F(JsonTest, MalformedValuesThrowAJsonCode) {
    const char * texts[] = {"", "[1,", "{\"a\" 1}", "{\"a\":1,}", "tru", "nul", "\"abc", "}",
                            "[1 2]", "(5)ab", "x", "{1:2", "(99999999999)"};
    for (const char * t : texts) {
        Input in(t);
        int code = thrown_code([&] { loc_free(json_read_value_text(&in.in)); });
        // A thrown code may stand for a full report, so it is reduced to its base code first. A
        // text that was accepted gives 0, which matches none of the four and fails the check.
        int base = error_base_code(code);
        EXPECT_TRUE(base == ERR_JSON_SYNTAX || base == ERR_PROTOCOL_FORMAT ||
                    base == ERR_BUFFER_OVERFLOW || base == ERR_INVALID_BASE64)
            << t << " gave " << code;
    }
}

TEST_F(JsonTest, DeepNestingIsRefused) {
    Input deep(std::string(100000, '['));
    // The brackets are never closed, so reading on to the end would give a syntax error. The
    // overflow code shows that the depth limit stopped the reader first.
    EXPECT_EQ(thrown_code([&] { json_skip_value(&deep.in); }), ERR_BUFFER_OVERFLOW);
}

TEST_F(JsonTest, WireSizesAreCapped) {
    /* Values the wire really carries are capped too, not only the sizes it claims. */
    std::string big(JSON_MAX_VALUE_SIZE + 10, 'b');
    Input long_string("\"" + big + "\"");
    EXPECT_EQ(thrown_code([&] { loc_free(json_read_string_alloc(&long_string.in)); }),
              ERR_BUFFER_OVERFLOW);
    // The claimed length is true here, so the error comes from the size and not from missing data.
    Input long_raw("(" + std::to_string(big.size()) + ")" + big);
    size_t got = 0;
    EXPECT_EQ(thrown_code([&] { loc_free(json_read_binary_alloc(&long_raw.in, &got)); }),
              ERR_BUFFER_OVERFLOW);
    // No data follows, yet the answer is an overflow and not a syntax error: the text reader
    // refuses the claimed size before it looks for the bytes.
    Input raw_text("(20000000)");
    EXPECT_EQ(thrown_code([&] { loc_free(json_read_value_text(&raw_text.in)); }),
              ERR_BUFFER_OVERFLOW);
    /* A raw array that claims 4 GB on a stream that has nothing more to give: its end is not
     * data, for the buffered and the streaming reader alike. */
    Input raw("(4294967295)");
    size_t size = 0;
    EXPECT_EQ(thrown_code([&] { loc_free(json_read_binary_alloc(&raw.in, &size)); }), ERR_JSON_SYNTAX);
    Input streamed("(4294967295)ab");
    EXPECT_EQ(thrown_code([&] {
                  JsonBinaryReader r;
                  json_binary_reader_begin(&r, &streamed.in);
                  char chunk[64];
                  // Reads on past the two bytes that are there. A result of 0 would leave the loop
                  // without a throw and fail the test, so a short array can't look like a complete
                  // one.
                  while (json_binary_reader_read(&r, chunk, sizeof chunk) > 0) {
                  }
              }),
              ERR_JSON_SYNTAX);
}

TEST_F(JsonTest, ReceivedErrorParamsAreCapped) {
    std::string params;
    // The loop includes the limit itself, which makes one parameter more than is allowed.
    for (int i = 0; i <= JSON_MAX_ERROR_PARAMS; i++) params += std::string(i ? "," : "") + "1";
    Input in("{\"Code\":2,\"Params\":[" + params + "]}");
    EXPECT_EQ(thrown_code([&] { json_read_error_object(&in.in); }), ERR_BUFFER_OVERFLOW);
}

TEST_F(JsonTest, GrownValueBufferIsReleasedWhenQuiet) {
    Input longer("\"" + std::string(5000, 'q') + "\"");
    EXPECT_EQ(take(json_read_string_alloc(&longer.in)).size(), 5000u);
    // 5000 characters do not fit in the 4080 that a small value gets, so the shared value buffer
    // had to grow.
    EXPECT_GE(json_value_buffer_capacity(), 8176u);
    // The buffer is not released by the read itself but some time later, so the framework is run
    // until the capacity drops to 0. The next small read then allocates the smaller size afresh.
    EXPECT_TRUE(wire_test::run_until([] { return json_value_buffer_capacity() == 0; }, 15000));
    Input small("\"" + std::string(100, 's') + "\"");
    EXPECT_EQ(take(json_read_string_alloc(&small.in)).size(), 100u);
    EXPECT_EQ(json_value_buffer_capacity(), 4080u);
}

TEST_F(JsonTest, ErrorFieldReading) {
    // An error field ends with a zero byte, and that byte alone means no error. It is built by
    // count because a string made from the literal "\0" would be empty.
    Input empty(std::string(1, '\0'));
    EXPECT_EQ(read_error_field(&empty.in), 0);
    Input zero(std::string("{\"Code\":0}") + '\0');
    EXPECT_EQ(read_error_field(&zero.in), 0);
    Input none(std::string("{}") + '\0');
    EXPECT_EQ(read_error_field(&none.in), 0);
    Input bad(std::string("{\"Code\":2,\"Format\":\"bad\"}") + '\0');
    int code = read_error_field(&bad.in);
    ASSERT_NE(code, 0);
    // The report is looked up by the returned code and has to be released after use; its format
    // text is compared before that.
    ErrorReport * report = error_report_get(code);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->code, 2);
    EXPECT_STREQ(report->format, "bad");
    error_report_release(report);
}

TEST_F(JsonTest, ReceivedReportIsWrittenAgainWithItsMembers) {
    std::string text = "{\"Code\":4,\"Time\":1700000000000,\"Format\":\"x {0}\",\"Params\":[1,\"y\"],"
                       "\"B\":{\"k\":[true]},\"A\":\"z\"}";
    // The received time must come out unchanged, so writing the report again does not stamp it
    // anew. Members without a meaning of their own here, nested ones too, are carried along as
    // values.
    Input in(text);
    int code = json_read_error_object(&in.in);
    ASSERT_NE(code, 0);
    /* extra properties are kept newest first, so they come out in reverse order */
    std::string expect = "{\"Code\":4,\"Time\":1700000000000,\"Format\":\"x {0}\",\"Params\":[1,\"y\"],"
                         "\"A\":\"z\",\"B\":{\"k\":[true]}}";
    EXPECT_EQ(written([&](OutputStream * o) { json_write_error_object(o, code); }), expect);
}

TEST_F(JsonTest, ErrorObjectMemberOrder) {
    EXPECT_EQ(written([](OutputStream * o) { write_error_field(o, 0); }), std::string(1, '\0'));
    std::string fixed = written([](OutputStream * o) { json_write_error_object(o, ERR_JSON_SYNTAX); });
    // With position 0, rfind can match at the very start only, so this checks that Code is the
    // first member.
    EXPECT_EQ(fixed.rfind("{\"Code\":2", 0), 0u) << fixed;
    size_t time = fixed.find("\"Time\":");
    size_t format = fixed.find("\"Format\":");
    ASSERT_NE(format, std::string::npos);
    // Time may be absent; find then gives npos, the largest value, and the comparison would fail
    // for no reason.
    if (time != std::string::npos) {
        EXPECT_LT(time, format);
    }

    // The system's own number does not become the Code: the object carries 1 there, with the
    // origin in AltOrg and the 5 in AltCode after it.
    int win = set_win32_error(5);
    std::string w = written([&](OutputStream * o) { write_error_field(o, win); });
    EXPECT_EQ(w.rfind("{\"Code\":1", 0), 0u) << w;
    size_t org = w.find("\"AltOrg\":\"_WIN32\"");
    size_t alt = w.find("\"AltCode\":5");
    ASSERT_NE(org, std::string::npos) << w;
    ASSERT_NE(alt, std::string::npos) << w;
    EXPECT_LT(org, alt);
    // The zero byte closes the field after an object just as it does when there is no error.
    EXPECT_EQ(w.back(), '\0');
}

} // namespace
