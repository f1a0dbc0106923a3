/* Parameter tables, reply checks, reply-queue names and request frames shared by client and daemon. */
#include "qmcRuntimeCSLib.h"
#include "qmcRuntimeClient.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct JsonDelete {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDelete>;

std::string print(const cJSON *j)
{
    char *t = cJSON_PrintUnformatted(j);
    std::string s = t ? t : "<null>";
    free(t);
    return s;
}

TEST(ParamObjInit, BuildsMembersInTableOrder)
{
    const char *args[] = {"/bin/app", "-v", nullptr};
    Json ref(cJSON_CreateObject());
    qmcParam table[] = {
        {STRING, "containerId", {.string = "c1"}, 0},
        {INTEGER, "option", {.integer = 4}, 0},
        {STRING_ARRAY, "arg", {.strings = args}, 2},
        {STRING_ARRAY, "env", {.strings = nullptr}, 3},
        {STRING_ARRAY, "none", {.strings = args}, 0},
        {STRING, "cwd", {.string = nullptr}, 0},
        {INTEGER, "big", {.integer = -4096}, 0},
        {OBJECT, "ref", {.object = ref.get()}, 0},
    };
    Json obj(qmcParamObjInit(table, 8));
    ASSERT_TRUE(obj);
    EXPECT_EQ(print(obj.get()), R"({"containerId":"c1","option":4,"arg":["/bin/app","-v"],"big":-4096,"ref":{}})");
    EXPECT_EQ(cJSON_GetObjectItem(obj.get(), "ref")->child, nullptr);
    EXPECT_TRUE(cJSON_GetObjectItem(obj.get(), "ref")->type & cJSON_IsReference) << "added, not copied";

    Json empty(qmcParamObjInit(nullptr, 3));
    EXPECT_EQ(print(empty.get()), "{}");
}

TEST(ParamObjInit, RefusesVectorsWithHolesAndNamelessMembers)
{
    const char *holes[] = {"a", nullptr, "c"};
    qmcParam vec[] = {{STRING_ARRAY, "arg", {.strings = holes}, 3}};
    errnoSet(0);
    EXPECT_EQ(qmcParamObjInit(vec, 1), nullptr);
    EXPECT_EQ(errnoGet(), 12);
    qmcParam nameless[] = {{INTEGER, nullptr, {.integer = 1}, 0}};
    EXPECT_EQ(qmcParamObjInit(nameless, 1), nullptr);
    EXPECT_EQ(errnoGet(), 22);
}

/* The request tables the daemon reads, fed documents of every shape. */
TEST(ParamObjGet, ReadsMembersKeepsDefaultsAndRefusesWrongTypes)
{
    struct Case {
        const char *json;
        STATUS result;
        int err;
        const char *id;   /* containerId after the call */
        int64_t signo;
        int argc;
    } cases[] = {
        {R"({"containerId":"c1","signo":9,"arg":["a","b"]})", OK, 0, "c1", 9, 2},
        {R"({})", OK, 0, "dflt", 15, 0},
        {R"({"arg":[]})", OK, 0, "dflt", 15, 0},
        {R"({"signo":2.9})", OK, 0, "dflt", 2, 0},
        {R"({"containerId":5})", ERROR, 22, "dflt", 15, 0},
        {R"({"signo":"9"})", ERROR, 22, "dflt", 15, 0},
        {R"({"signo":1e300})", ERROR, 22, "dflt", 15, 0},
        {R"({"containerId":"x","arg":["a",1]})", ERROR, 22, "dflt", 15, 0},
        {R"({"arg":"a"})", ERROR, 22, "dflt", 15, 0},
        {R"(["containerId"])", ERROR, 22, "dflt", 15, 0},
    };
    for (const Case &c : cases) {
        qmcParam table[] = {
            {STRING, "containerId", {.string = "dflt"}, 0},
            {INTEGER, "signo", {.integer = 15}, 0},
            {STRING_ARRAY, "arg", {.strings = nullptr}, 0},
        };
        Json obj(cJSON_Parse(c.json));
        ASSERT_TRUE(obj) << c.json;
        errnoSet(0);
        EXPECT_EQ(qmcParamObjGet(obj.get(), table, 3), c.result) << c.json;
        if (c.result != OK) {
            EXPECT_EQ(errnoGet(), c.err) << c.json;
        }
        EXPECT_STREQ(table[0].value.string, c.id) << c.json;
        EXPECT_EQ(table[1].value.integer, c.signo) << c.json;
        EXPECT_EQ(table[2].number, c.argc) << c.json;
        if (c.argc > 0) {
            EXPECT_EQ(table[2].value.strings[c.argc], nullptr) << "vectors end in NULL";
        } else {
            EXPECT_EQ(table[2].value.strings, nullptr) << c.json;
        }
        qmcParamFree(table, 3);
    }
    qmcParam one[] = {{INTEGER, "x", {.integer = 0}, 0}};
    Json obj(cJSON_CreateObject());
    EXPECT_EQ(qmcParamObjGet(nullptr, one, 1), ERROR);
    EXPECT_EQ(qmcParamObjGet(obj.get(), nullptr, 1), ERROR);
    EXPECT_EQ(qmcParamObjGet(obj.get(), one, 0), ERROR);
    EXPECT_EQ(errnoGet(), 22);
}

TEST(ParamValueGetByName, FindsTheFirstEntryTheNameBegins)
{
    qmcParam table[] = {
        {INTEGER, "option", {.integer = 1}, 0},
        {STRING, "containerId", {.string = "c"}, 0},
        {INTEGER, "optionB", {.integer = 2}, 0},
    };
    EXPECT_EQ(qmcParamValueGetByName(table, 3, "option").integer, 1);
    EXPECT_EQ(qmcParamValueGetByName(table, 3, "cont").string, table[1].value.string);
    EXPECT_EQ(qmcParamValueGetByName(table, 3, "missing").integer, 0);
    EXPECT_EQ(qmcParamValueGetByName(nullptr, 3, "option").integer, 0);
    EXPECT_EQ(qmcParamValueGetByName(table, 3, nullptr).integer, 0);
}

TEST(JsonCopy, CopiesDeeplyOrAddsTheEmptyText)
{
    Json src(cJSON_Parse(R"({"env":["A=1"],"n":null})"));
    Json dst(cJSON_CreateObject());
    ASSERT_EQ(qmcJsonCopy(src.get(), "env", dst.get(), "Env"), OK);
    ASSERT_EQ(qmcJsonCopy(src.get(), "n", dst.get(), "N"), OK);
    ASSERT_EQ(qmcJsonCopy(src.get(), "missing", dst.get(), "Labels"), OK);
    ASSERT_EQ(qmcJsonCopy(nullptr, "env", dst.get(), "None"), OK);
    src.reset();
    EXPECT_EQ(print(dst.get()), R"({"Env":["A=1"],"N":null,"Labels":"","None":""})");
    EXPECT_EQ(qmcJsonCopy(nullptr, "x", nullptr, "y"), ERROR);
    EXPECT_EQ(errnoGet(), 22);

    char *vec[] = {const_cast<char *>("a"), const_cast<char *>("b"), nullptr};
    Json arr(qmcConfigToArray(vec));
    EXPECT_EQ(print(arr.get()), R"(["a","b"])");
    Json none(qmcConfigToArray(nullptr));
    EXPECT_EQ(print(none.get()), "[]");
}

TEST(ResponseCheck, OkOnlyForErrnoZero)
{
    struct Case {
        const char *json;
        STATUS result;
        int err;
        bool body;
    } cases[] = {
        {R"({"errno":0,"body":[]})", OK, 0, true},
        {R"({"body":[]})", ERROR, -1, true},
        {R"({"errno":19,"body":[]})", ERROR, 19, true},
        {R"({"errno":0})", OK, 0, false},
        {R"({"errno":"0","body":[]})", ERROR, -1, false},
    };
    for (const Case &c : cases) {
        Json reply(cJSON_Parse(c.json));
        int err = 1234;
        cJSON *body = reinterpret_cast<cJSON *>(1);
        EXPECT_EQ(qmcResponseCheck(reply.get(), &err, &body), c.result) << c.json;
        EXPECT_EQ(err, c.err) << c.json;
        EXPECT_EQ(body != nullptr, c.body) << c.json;
    }
    cJSON *body = reinterpret_cast<cJSON *>(1);
    EXPECT_EQ(qmcResponseCheck(nullptr, nullptr, &body), ERROR);
    EXPECT_EQ(errnoGet(), 22);
    EXPECT_EQ(body, nullptr);
}

TEST(ReplyQueueNames, OnlyTheClientFormNamesAProcess)
{
    char buf[QMC_MSG_NAME_SIZE];
    ASSERT_EQ(qmcReplyQueueName(buf, sizeof buf, 42), OK);
    EXPECT_STREQ(buf, "/qmc-u-42");
    EXPECT_EQ(qmcReplyQueueName(buf, 8, 42), ERROR);
    EXPECT_EQ(errnoGet(), 26);

    struct Case {
        const char *name;
        pid_t pid;
    } cases[] = {
        {"/qmc-u-42", 42},        {"/qmc-u-2147483647", 2147483647},
        {"/qmc", 0},              {"/qmc-u-", 0},
        {"/qmc-u-0", 0},          {"/qmc-u-042", 0},
        {"/qmc-u--1", 0},         {"/qmc-u-42x", 0},
        {"/qmc-u-42/x", 0},       {"/qmc-u-2147483648", 0},
        {"/qmc-u-99999999999999999999", 0},
        {"/other", 0},            {"qmc-u-42", 0},
        {"/qmc-x-42", 0},         {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qmcReplyQueuePid(c.name), c.pid) << c.name;
    EXPECT_EQ(qmcReplyQueuePid(nullptr), 0);
}

/* A request message: header, text and whatever the sender put behind it. */
std::vector<char> frame(const char *name, int32_t cmdId, uint32_t dataLen, const std::string &text, size_t size)
{
    std::vector<char> m(size, 'Z');
    qmcMessage hdr{};
    memcpy(hdr.name, name, std::min(strlen(name), sizeof hdr.name)); /* may fill it without a NUL */
    hdr.cmdId = cmdId;
    hdr.dataLen = dataLen;
    memcpy(m.data(), &hdr, std::min(size, sizeof hdr));
    if (size > sizeof hdr)
        memcpy(m.data() + sizeof hdr, text.data(), std::min(text.size(), size - sizeof hdr));
    return m;
}

TEST(RequestDecode, ChecksLengthsAndTheReplyName)
{
    struct Case {
        const char *what;
        std::vector<char> msg;
        STATUS result;
        int err;
    } cases[] = {
        {"whole message", frame("/qmc-u-7", 4, 2, "{}", QMC_MSG_SIZE), OK, 0},
        {"text exactly behind the header", frame("/qmc-u-7", 4, 2, "{}", 138), OK, 0},
        {"longest text", frame("/qmc-u-7", 4, QMC_REQUEST_DATA_MAX, "{}", QMC_MSG_SIZE), OK, 0},
        {"short header", frame("/qmc-u-7", 4, 0, "", 135), ERROR, 77},
        {"one byte", {0}, ERROR, 77},
        {"text longer than received", frame("/qmc-u-7", 4, 3, "{}", 138), ERROR, 77},
        {"dataLen 1912", frame("/qmc-u-7", 4, 1912, "{}", QMC_MSG_SIZE), ERROR, 77},
        {"dataLen huge", frame("/qmc-u-7", 4, 0xffffffffu, "{}", QMC_MSG_SIZE), ERROR, 77},
        {"daemon's queue", frame("/qmc", 4, 2, "{}", QMC_MSG_SIZE), ERROR, 22},
        {"other queue", frame("/app", 4, 2, "{}", QMC_MSG_SIZE), ERROR, 22},
    };
    for (Case &c : cases) {
        qmcRequest req{};
        errnoSet(0);
        EXPECT_EQ(qmcRequestDecode(c.msg.data(), c.msg.size(), &req), c.result) << c.what;
        EXPECT_EQ(errnoGet(), c.err) << c.what;
        if (c.result == OK) {
            EXPECT_STREQ(req.replyName, "/qmc-u-7");
            EXPECT_EQ(req.cmdId, 4);
            EXPECT_EQ(req.data, c.msg.data() + QMC_MSG_HEADER_SIZE);
        }
    }
    std::vector<char> unterminated = frame("", 4, 2, "{}", QMC_MSG_SIZE);
    memset(unterminated.data(), 'a', QMC_MSG_NAME_SIZE);
    qmcRequest req{};
    EXPECT_EQ(qmcRequestDecode(unterminated.data(), unterminated.size(), &req), ERROR);
    EXPECT_EQ(errnoGet(), 77);
}

/* Reply pieces as a daemon sends them, and pieces no frame can hold. */
TEST(FrameReader, JoinsPiecesAndRefusesWhatTheFrameCannotHold)
{
    std::string text(3000, 'x');
    std::vector<char> whole = frame("/qmc-u-7", 4, static_cast<uint32_t>(text.size()), text, 136 + text.size());
    {
        qmc::FrameReader a;
        EXPECT_EQ(a.add(whole.data(), QMC_MSG_SIZE), qmc::FrameReader::NEED_MORE);
        EXPECT_EQ(a.add(whole.data() + QMC_MSG_SIZE, whole.size() - QMC_MSG_SIZE), qmc::FrameReader::COMPLETE);
        std::unique_ptr<qmcMessage, decltype(&free)> m(a.release(), &free);
        EXPECT_EQ(std::string(m->data), text) << "whole and terminated";
    }
    {
        qmc::FrameReader a;
        EXPECT_EQ(a.add(whole.data(), QMC_MSG_SIZE), qmc::FrameReader::NEED_MORE);
        std::vector<char> big(QMC_MSG_SIZE, 'y');
        EXPECT_EQ(a.add(big.data(), big.size()), qmc::FrameReader::BAD) << "more than announced";
    }
    struct Case {
        const char *what;
        std::vector<char> first;
    } bad[] = {
        {"short header", frame("/qmc-u-7", 4, 0, "", 100)},
        {"first piece longer than its frame", frame("/qmc-u-7", 4, 2, "{}", 200)},
        {"length above the reply limit", frame("/qmc-u-7", 4, QMC_REPLY_DATA_MAX + 1, "{}", QMC_MSG_SIZE)},
    };
    for (const Case &c : bad) {
        qmc::FrameReader a;
        EXPECT_EQ(a.add(c.first.data(), c.first.size()), qmc::FrameReader::BAD) << c.what;
    }
}

} // namespace
