/* Error codes: fixed texts, message slots and their ring, base codes, report construction with
 * its "_WIN32" and "MSC" forms, and rendering of a report's format with parameters. */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <netdb.h>
#include <string>
#include <thread>

#include "errors.h"
#include "events.h"
#include "os.h"

namespace {

// Drives error codes through the public functions and compares what comes out. A test turns a
// plain code, a resolver or system error, or a received report into a result code, then hands that
// code to errno_to_str, error_base_code or error_report_get. Message slots are shared by the whole
// process and get reused, so a slot code is read soon after it is made. Reports are reference
// counted, and a test gives back the references it took.
class ErrorsTest : public ::testing::Test {
protected:
    // Makes the thread that runs the test the dispatch thread. Win32Conversion shows what calls
    // made from another thread get instead.
    void SetUp() override { init_event_queue(); }
};

std::string prop(const ErrorReport * r, const char * name) {
    for (const ErrorReportItem * p = r->props; p != nullptr; p = p->next) {
        if (strcmp(p->name, name) == 0) return p->value;
    }
    return "<none>";
}

int prop_count(const ErrorReport * r) {
    int n = 0;
    for (const ErrorReportItem * p = r->props; p != nullptr; p = p->next) n++;
    return n;
}

// The last rows cover codes with no known text, shown as eight hex digits: 9999 is 0x270f, and -5
// is printed as its unsigned 32-bit form, 0xfffffffb.
TEST_F(ErrorsTest, FixedAndPlainTexts) {
    const struct {
        int code;
        const char * text;
    } cases[] = {
        {0, "Success"},
        {ERR_UNSPECIFIED, "Unspecified failure"},
        {ERR_CHANNEL_CLOSED, "Channel closed"},
        {ERR_CONTAINER_ADDRESS, "Invalid address of containing object"},
        {ENOENT, "No such file or directory"},
        {ERR_WIN32_BASE + 5, "Access is denied"},
        {ERR_WIN32_BASE + OS_WSAECONNREFUSED, "No connection could be made because the target machine actively refused it"},
        {ERR_WIN32_BASE + 9999, "System error code 0x0000270f"},
        {0x2001E, "Error 0x0002001e"},
        {-5, "Error 0xfffffffb"},
    };
    for (const auto & c : cases) EXPECT_STREQ(errno_to_str(c.code), c.text) << c.code;
}

// The rows fix how message and base text are joined. A full stop is added unless the message
// already ends in one or in a newline, an empty message leaves just the base text, and
// ERR_UNSPECIFIED adds no text of its own.
TEST_F(ErrorsTest, MessageSlotTexts) {
    const struct {
        int code;
        const char * msg;
        const char * text;
    } cases[] = {
        {ERR_CHANNEL_CLOSED, "Peer went away", "Peer went away. Channel closed"},
        {ERR_CHANNEL_CLOSED, "Peer went away.", "Peer went away. Channel closed"},
        {ERR_CHANNEL_CLOSED, "Line\n", "Line\n Channel closed"},
        {ERR_CHANNEL_CLOSED, "", "Channel closed"},
        {ERR_UNSPECIFIED, "Only this", "Only this"},
        {ENOENT, "Cannot open x", "Cannot open x. No such file or directory"},
    };
    for (const auto & c : cases) {
        int code = set_errno_msg(c.code, c.msg);
        EXPECT_TRUE(is_message_slot_code(code));
        EXPECT_EQ(errno, code);
        EXPECT_STREQ(errno_to_str(code), c.text);
        EXPECT_EQ(error_base_code(code), c.code);
    }
    // With no message there is nothing to store, so the plain code comes back; in the next check,
    // code 0 stays success even with a message.
    EXPECT_EQ(set_errno_msg(ERR_CHANNEL_CLOSED, nullptr), ERR_CHANNEL_CLOSED);
    EXPECT_EQ(set_errno_msg(0, "x"), 0);
}

TEST_F(ErrorsTest, BaseCodeFollowsNestedSlots) {
    int inner = set_errno_msg(ERR_CHANNEL_CLOSED, "inner");
    // A slot code is itself a valid base for another slot. The text is joined from the outside in,
    // while error_base_code goes through both slots to the plain code.
    int outer = set_errno_msg(inner, "outer");
    EXPECT_EQ(error_base_code(outer), ERR_CHANNEL_CLOSED);
    EXPECT_STREQ(errno_to_str(outer), "outer. inner. Channel closed");
    int gai = set_gai_error(EAI_NONAME);
    EXPECT_EQ(error_base_code(gai), ERR_UNSPECIFIED);
    EXPECT_STREQ(errno_to_str(gai), gai_strerror(EAI_NONAME));
    EXPECT_EQ(set_gai_error(0), 0);
    EXPECT_STREQ(gai_error_text(12345), "GAI Error Code 12345");
}

TEST_F(ErrorsTest, ResolverSystemErrorNamesTheErrnoItLeft) {
    // EAI_SYSTEM means the real cause is in errno, so errno has to be set right before the call.
    // The slot keeps that cause; with errno 0 there is none, and the resolver's own text is used.
    errno = EMFILE;
    int code = set_gai_error(EAI_SYSTEM);
    errno = ENOENT; /* a later errno does not change the slot's text */
    EXPECT_STREQ(errno_to_str(code), "Too many open files");
    errno = 0;
    code = set_gai_error(EAI_SYSTEM);
    EXPECT_STREQ(errno_to_str(code), gai_strerror(EAI_SYSTEM));
    errno = ECONNREFUSED;
    EXPECT_STREQ(gai_error_text(EAI_SYSTEM), "Connection refused");
}

// "old" and the 99 fillers take 100 slots, so the next message lands on the first one again. The
// number is the same but the text is new: whoever still holds the old code reads the newer
// message.
TEST_F(ErrorsTest, SlotRingReusesAfterHundred) {
    int old = set_errno_msg(ERR_CHANNEL_CLOSED, "old");
    for (int i = 0; i < 99; i++) set_errno_fmt(ERR_UNSPECIFIED, "filler %d", i);
    int newer = set_errno_msg(ERR_UNSPECIFIED, "newer");
    EXPECT_EQ(newer, old);
    EXPECT_STREQ(errno_to_str(old), "newer");
}

// The longest text that fits is 8191 characters, which makes 8192 bytes with the terminator. One
// character more, or an empty result, takes no slot and gives back the plain code.
TEST_F(ErrorsTest, SetErrnoFmtLimits) {
    std::string big(8191, 'x');
    int code = set_errno_fmt(ERR_UNSPECIFIED, "%s", big.c_str());
    EXPECT_TRUE(is_message_slot_code(code));
    EXPECT_EQ(strlen(errno_to_str(code)), 8191u);
    std::string huge(8192, 'x');
    EXPECT_EQ(set_errno_fmt(ERR_CHANNEL_CLOSED, "%s", huge.c_str()), ERR_CHANNEL_CLOSED);
    EXPECT_EQ(set_errno_fmt(ERR_CHANNEL_CLOSED, "%s", ""), ERR_CHANNEL_CLOSED);
}

TEST_F(ErrorsTest, Win32Conversion) {
    EXPECT_EQ(set_win32_error(0), 0);
    EXPECT_EQ(set_win32_error(5), ERR_WIN32_BASE + 5);
    EXPECT_EQ(errno, ERR_WIN32_BASE + 5);
    // This value is not returned as an offset from ERR_WIN32_BASE like 5 is; it goes into a
    // message slot whose base is ERR_UNSPECIFIED.
    int hr = set_win32_error(0x80004005ul);
    EXPECT_TRUE(is_message_slot_code(hr));
    EXPECT_STREQ(errno_to_str(hr), "System error code 0x80004005");
    EXPECT_EQ(error_base_code(hr), ERR_UNSPECIFIED);
    int off_thread = 0;
    const char * text = nullptr;
    // Away from the dispatch thread no slot is handed out, and the text lookup answers with a
    // fixed complaint. Joining at once lets the plain variables be read without a lock.
    std::thread([&] {
        off_thread = set_win32_error(0x80004005ul);
        text = errno_to_str(ERR_WIN32_BASE + 5);
    }).join();
    EXPECT_EQ(off_thread, ERR_UNSPECIFIED);
    EXPECT_STREQ(text, "Cannot get error message text: errno_to_str() must be called from the main thread");
}

// The report carries the general code 1, and the pair AltOrg and AltCode keeps the original
// number. It is no errno value, hence runtime_errno 0.
TEST_F(ErrorsTest, ReportForWin32CodeCarriesAltProps) {
    ErrorReport * r = error_report_get(ERR_WIN32_BASE + 5);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code, 1);
    EXPECT_STREQ(r->format, "Access is denied");
    EXPECT_EQ(prop(r, "AltOrg"), "\"_WIN32\"");
    EXPECT_EQ(prop(r, "AltCode"), "5");
    EXPECT_STREQ(r->props->name, "AltOrg"); /* newest first */
    EXPECT_EQ(r->runtime_errno, 0);
    EXPECT_GT(r->time, 0u);
    error_report_release(r);
}

TEST_F(ErrorsTest, ReportForRuntimeErrnoCarriesMsc) {
    ErrorReport * r = error_report_get(ENOENT);
    EXPECT_EQ(r->code, 1);
    EXPECT_EQ(prop(r, "AltOrg"), "\"MSC\"");
    EXPECT_EQ(prop(r, "AltCode"), "2");
    EXPECT_EQ(r->runtime_errno, ENOENT);
    error_report_release(r);
}

TEST_F(ErrorsTest, ReportForMessageSlots) {
    int closed = set_errno_msg(ERR_CHANNEL_CLOSED, "gone");
    ErrorReport * r = error_report_get(closed);
    EXPECT_EQ(r->code, 5);
    EXPECT_STREQ(r->format, "gone. Channel closed");
    EXPECT_EQ(prop_count(r), 0);
    // Asking again yields the same object with one more reference, so both pointers need their own
    // release.
    ErrorReport * again = error_report_get(closed);
    EXPECT_EQ(again, r); /* the slot keeps its report */
    error_report_release(again);
    error_report_release(r);

    // The properties come from the code under the message, not from the slot's number; the errno
    // case below works the same way.
    int win = set_errno_msg(ERR_WIN32_BASE + 5, "open");
    r = error_report_get(win);
    EXPECT_EQ(r->code, 1);
    EXPECT_EQ(prop(r, "AltOrg"), "\"_WIN32\"");
    EXPECT_EQ(prop(r, "AltCode"), "5");
    error_report_release(r);

    int rt = set_errno_msg(ENOENT, "open");
    r = error_report_get(rt);
    EXPECT_EQ(r->runtime_errno, ENOENT);
    EXPECT_EQ(error_base_code(rt), ENOENT);
    error_report_release(r);

    // A resolver error has base ERR_UNSPECIFIED, so its report needs no alternative code.
    int gai = set_gai_error(EAI_AGAIN);
    r = error_report_get(gai);
    EXPECT_EQ(r->code, 1);
    EXPECT_EQ(prop_count(r), 0);
    error_report_release(r);
    EXPECT_EQ(error_report_get(0), nullptr);
}

// Quotes and braces have a meaning in a report's format. The slot's own text must not be rendered
// as one, or the quotes would be lost once the report exists.
TEST_F(ErrorsTest, MessageTextSurvivesMakingAReport) {
    int code = set_errno_msg(ERR_UNSPECIFIED, "Can't open '{x}'");
    ErrorReport * r = error_report_get(code);
    EXPECT_STREQ(r->format, "Can't open '{x}'");
    EXPECT_STREQ(errno_to_str(code), "Can't open '{x}'");
    error_report_release(r);
}

TEST_F(ErrorsTest, ReceivedReportRoundTripsThroughSlot) {
    ErrorReport * r = error_report_new();
    r->code = 5;
    r->format = strdup("Remote says no");
    int code = set_errno_from_report(r);
    // One reference belongs to the test and one to the slot, so the slot still has its report
    // after the test releases its own.
    EXPECT_EQ(r->refcount, 2);
    EXPECT_EQ(error_base_code(code), ERR_CHANNEL_CLOSED);
    EXPECT_STREQ(errno_to_str(code), "Remote says no");
    ErrorReport * same = error_report_get(code);
    EXPECT_EQ(same, r);
    error_report_release(same);
    error_report_release(r);
    EXPECT_EQ(set_errno_from_report(nullptr), 0);
}

TEST_F(ErrorsTest, ReportWhoseCodeNamesItsOwnSlotDoesNotLoop) {
    /* A peer's report code may land in the slot range, even on the very slot that holds it. */
    int probe = alloc_message_slot(ERR_SLOT_MESSAGE);
    // Slots are handed out in rising order and wrap from the last to the first, which lets the
    // test predict the next one.
    int next = probe + 1 > ERR_SLOT_FIRST + ERR_SLOT_COUNT - 1 ? ERR_SLOT_FIRST : probe + 1;
    ErrorReport * r = error_report_new();
    // Adding ERR_REPORT_BASE to this code gives the slot about to be used, so following it would
    // lead back to the same report. The lookup has to end in ERR_UNSPECIFIED.
    r->code = next - ERR_REPORT_BASE;
    int code = set_errno_from_report(r);
    ASSERT_EQ(code, next);
    EXPECT_EQ(error_base_code(code), ERR_UNSPECIFIED);
    EXPECT_STREQ(errno_to_str(code), "Unspecified failure");
    error_report_release(r);
}

// Parameters are JSON texts, numbered from 0 in the order given. The text is copied into a string
// before the report is released.
std::string render(const char * format, std::initializer_list<const char *> params) {
    ErrorReport * r = error_report_new();
    r->code = 1;
    r->format = strdup(format);
    for (const char * p : params) error_report_add_param(r, p);
    int code = set_errno_from_report(r);
    std::string text = errno_to_str(code);
    error_report_release(r);
    return text;
}

// Percent multiplies by 100 (0.25 gives 25%) and integer cuts towards zero (-7.9 gives -7). An
// empty index means parameter 0, and a missing parameter renders as nothing. A value that does not
// parse, has the wrong type or is out of range appears as it was sent.
TEST_F(ErrorsTest, FormatRendering) {
    const struct {
        const char * format;
        std::initializer_list<const char *> params;
        const char * text;
    } cases[] = {
        {"plain text", {}, "plain text"},
        {"File {0} not found", {"\"a.txt\""}, "File a.txt not found"},
        {"Escapes {0}", {"\"q\\\"\\u00e9\\n\""}, "Escapes q\"\xc3\xa9\n"},
        {"Done {0,number,percent}", {"0.25"}, "Done 25%"},
        {"Count {0,number,integer}", {"-7.9"}, "Count -7"},
        {"Value {0,number}", {"1.5"}, "Value 1.5"},
        {"Flag {}", {"true"}, "Flag true"},
        {"Missing [{3}]", {"1"}, "Missing []"},
        {"'{0}' is literal", {"1"}, "{0} is literal"},
        {"It''s {0}", {"\"x\""}, "It's x"},
        {"Bad string {0}", {"\"unterminated"}, "Bad string \"unterminated"},
        {"Not a number {0,number,integer}", {"true"}, "Not a number true"},
        {"Out of range {0,number,integer}", {"1e300"}, "Out of range 1e300"},
        {"Out of range {0,number,percent}", {"-1e300"}, "Out of range -1e300"},
        {"Huge index {99999999999999999999999}", {"1"}, "Huge index "},
        {"Open {0", {"\"x\""}, "Open x"},
        {"{1}{0}", {"\"a\"", "\"b\""}, "ba"},
        {"Long type {0,numbernumbernumbernumber,percent}", {"1"}, "Long type 1"},
    };
    for (const auto & c : cases) EXPECT_EQ(render(c.format, c.params), c.text) << c.format;
}

TEST_F(ErrorsTest, StringPropIsJsonEscaped) {
    ErrorReport * r = error_report_new();
    error_report_add_str_prop(r, "Name", "a\"b\\c\n\x01");
    error_report_add_int_prop(r, "Num", -42);
    EXPECT_EQ(prop(r, "Name"), "\"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(prop(r, "Num"), "-42");
    error_report_release(r);
}

// A low byte of zero, as in 0x20100, would report success to the shell, so it becomes 1.
TEST(ErrorExitStatus, LowByteOrOne) {
    EXPECT_EQ(error_exit_status(0x20001), 1);
    EXPECT_EQ(error_exit_status(0x20005), 5);
    EXPECT_EQ(error_exit_status(0x20100), 1);
    EXPECT_EQ(error_exit_status(2), 2);
}

// 131077 is 0x20005. The status is 1 here, not the low byte 5, and code 0 simply returns.
TEST(FatalIfError, PrintsBothLinesAndExitsWithOne) {
    EXPECT_EXIT(fatal_if_error(ERR_CHANNEL_CLOSED), ::testing::ExitedWithCode(1),
                "Fatal error 131077: Channel closed\n  Exiting agent...");
    fatal_if_error(0);
}

} // namespace
