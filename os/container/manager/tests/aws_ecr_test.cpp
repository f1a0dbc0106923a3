/* Cloud registry token client: SigV4 against published and botocore-computed values, host name
 * parsing and detection, the strict base64 decoder, the token answer, and the whole exchange against
 * a local TLS stand-in that checks the signature with botocore, followed by the registry's Basic
 * authentication with the password obtained. */
#include <gtest/gtest.h>

#include <string>

#include "qmcMgrAwsEcrLib.h"
#include "qmcMgrTestHooks.h"
#include "registry_fixture.h"

namespace {

// Exercises the cloud registry login from its parts up to the whole exchange. The first tests feed
// fixed inputs to the signing, host name, client creation, base64 and token parsing functions,
// mostly as tables whose rows sit on either side of a limit. The last test starts two local TLS
// servers and runs qmcMgrRegistryAuthenticate through both, so the password parsed from the token
// answer must also open the registry. The access key and secret declared here serve as the default
// client's credentials and as the token server's, so both sides sign with the same key.
const char kAccessKey[] = "AKIDEXAMPLE";
const char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Two lowercase digits for each byte, high half first, so 0xc4 gives "c4" and raw key bytes can be
// compared with published text.
std::string hex(const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

TEST(SigV4, PublishedExampleValues)
{
    unsigned char key[32];
    ASSERT_EQ(qmcMgrAwsSigV4SigningKey(kSecret, "20150830", "us-east-1", "iam", key), OK);
    EXPECT_EQ(hex(key, 32), "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
    // The string to sign has four lines: algorithm, time, scope and the hash of the canonical
    // request. The date, region and service in the scope must equal the arguments passed below,
    // since the signing key is derived from the same three values.
    const char sts[] = "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
                       "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59";
    // A SHA-256 signature is 32 bytes, hence 64 hex digits and the terminating NUL.
    char sig[65];
    ASSERT_EQ(qmcMgrAwsSigV4Signature(kSecret, "20150830", "us-east-1", "iam", sts, sig), OK);
    EXPECT_STREQ(sig, "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, SecretsUpToTheClientLimitAreNotCut)
{
    /* Keys longer than 123 characters would not fit a 128-byte "AWS4" buffer. */
    std::string secret(255, 's');
    unsigned char a[32], b[32];
    ASSERT_EQ(qmcMgrAwsSigV4SigningKey(secret.c_str(), "20250101", "r", "ecr", a), OK);
    // Only the 255th and last character differs, so the two keys would come out equal if the
    // derivation dropped even the end of the secret.
    secret.back() = 't';
    ASSERT_EQ(qmcMgrAwsSigV4SigningKey(secret.c_str(), "20250101", "r", "ecr", b), OK);
    EXPECT_NE(hex(a, 32), hex(b, 32));
}

// Every client shares one transfer context, created by the first call and kept for the rest of the
// process. The caller deletes the client it gets, which is null when the creation refuses an
// argument.
AWS_ECR_CLIENT *client(const char *id = "123456789012", const char *region = "us-east-1",
                       const char *user = kAccessKey, const char *pwd = kSecret)
{
    static CURL_CTX *curl = curlCtxCreate();
    return qmcMgrAwsEcrClientCreate(id, region, user, pwd, curl);
}

TEST(SigV4, TokenRequestMatchesBotocore)
{
    AWS_ECR_CLIENT *c = client();
    ASSERT_NE(c, nullptr);
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so month 1 is February. The one-digit
    // month, day, hour, minute and second show that each is padded to two digits in
    // 20260207T090503Z.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 1;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    AWS_ECR_SIGNED_REQUEST req;
    ASSERT_EQ(qmcMgrAwsEcrRequestSign(c, &t, &req), OK);
    EXPECT_STREQ(req.amz_date, "20260207T090503Z");
    EXPECT_STREQ(req.date, "20260207");
    EXPECT_STREQ(req.host, "api.ecr.us-east-1.amazonaws.com");
    // Compared to the byte, spaces included, because the signature covers a hash of the payload:
    // the same JSON spaced differently would be signed differently.
    EXPECT_STREQ(req.payload,
                 "{\"Action\": \"GetAuthorizationToken\", \"Version\": \"2015-09-21\", \"registryIds\": "
                 "[\"123456789012\"]}");
    std::string out;
    // The script gets the date and host taken from the signed request rather than values of its
    // own, so both sides sign the same input and a difference can only come from how they compute
    // the signature.
    ASSERT_TRUE(qmctest::runCommand({"/usr/bin/python3", qmctest::fixtureScript("sigv4_botocore.py"), kAccessKey,
                                     kSecret, "us-east-1", req.amz_date, req.host, "123456789012"},
                                    &out))
        << out;
    // The line end the script prints after its result is not part of the header value compared
    // next.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    EXPECT_EQ(std::string(req.authorization), out);
    /* The secret is in no part of the request. */
    for (const char *part : {req.payload, req.canonical_request, req.string_to_sign, req.authorization})
        EXPECT_EQ(std::string(part).find(kSecret), std::string::npos);
    qmcMgrAwsEcrClientDelete(c);
}

// The id is what stands before ".dkr.ecr." and the region what follows it up to the next dot, so a
// port at the end does not matter. A name without the infix, or without a dot to end the region,
// is refused.
TEST(AwsEcrRegistry, ParseTable)
{
    const struct {
        const char *registry;
        STATUS status;
        const char *id, *region;
    } cases[] = {
        {"123456789012.dkr.ecr.us-east-1.amazonaws.com", OK, "123456789012", "us-east-1"},
        {"123456789012.dkr.ecr.eu-west-3.amazonaws.com:443", OK, "123456789012", "eu-west-3"},
        {"123456789012345.dkr.ecr.abcdefghijklmno.amazonaws.com", OK, "123456789012345", "abcdefghijklmno"},
        {"1234567890123456.dkr.ecr.us-east-1.amazonaws.com", ERROR, nullptr, nullptr},
        {"123.dkr.ecr.abcdefghijklmnop.amazonaws.com", ERROR, nullptr, nullptr},
        {"123.dkr.ecr.region-without-dot", ERROR, nullptr, nullptr},
        {"registry.amazonaws.com", ERROR, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // Sixteen bytes hold 15 characters and the NUL. The rows with 15-character parts must
        // therefore pass, and those with 16 must be refused rather than cut, as a shortened id or
        // region would name another account or place.
        char id[16] = "", region[16] = "";
        EXPECT_EQ(qmcMgrAwsEcrRegistryParse(c.registry, id, sizeof id, region, sizeof region), c.status)
            << c.registry;
        // Refused rows carry a null id, so what the call leaves in the buffers on failure is not
        // checked.
        if (c.id) {
            EXPECT_STREQ(id, c.id);
            EXPECT_STREQ(region, c.region);
        }
    }
}

// The port is disregarded and the rest must end in ".amazonaws.com" with something before that
// dot, which rules out both "notamazonaws.com" and the bare domain. Detection is wider than
// parsing: "registry.amazonaws.com" counts as a cloud host here although the parser refuses it,
// and the next test covers that combination.
TEST(AwsEcrRegistry, DetectionMatchesTheHostSuffixOnly)
{
    const struct {
        const char *registry;
        BOOL cloud;
    } cases[] = {
        {"123456789012.dkr.ecr.us-east-1.amazonaws.com", TRUE},
        {"123456789012.dkr.ecr.us-east-1.amazonaws.com:443", TRUE},
        {"registry.amazonaws.com", TRUE},
        {"123456789012.dkr.ecr.us-east-1.amazonaws.com.evil", FALSE},
        {"123456789012.dkr.ecr.us-east-1.amazonaws.com.evil.example:443", FALSE},
        {"x.dkr.ecr.r.notamazonaws.com", FALSE},
        {"amazonaws.com", FALSE},
        {"reg.example:5000", FALSE},
        {"[::1]:5000", FALSE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qmcMgrAwsEcrRegistryIs(c.registry), c.cloud) << c.registry;
}

TEST(AwsEcrRegistry, CloudDomainWithoutTheInfixIsRefusedBeforeAnyRequest)
{
    REGISTRY_CTX h = qmcRegistryCtxCreate();
    ASSERT_EQ(qmcRegistryCtxImageSet(h, "registry.amazonaws.com/team/app"), OK);
    struct RegistryCtxSt *ctx = qmcMgrTestRegistryCtx(h);
    // A marker value: a transfer would record its own result here, so finding it unchanged after
    // the call is taken as proof that no request went out.
    ctx->curl_ctx->curl_errno = CURLE_RECV_ERROR;
    // Cleared first, so that a number left by an earlier call can't satisfy the check below.
    errnoSet(0);
    EXPECT_EQ(qmcMgrRegistryAuthenticate(ctx), ERROR);
    EXPECT_EQ(errnoGet(), QMC_MGR_ERR_INVALID_ARG);
    EXPECT_EQ(ctx->curl_ctx->curl_errno, CURLE_RECV_ERROR);
    qmcRegistryCtxDelete(h);
}

// The id and region may have up to 15 characters, the user name and password up to 255, and one
// more is refused with the invalid argument number. Empty texts are accepted at this stage, while
// a null one is not.
TEST(AwsEcrClient, CreateChecksEveryLength)
{
    const std::string s15(15, 'x'), s16(16, 'x'), s255(255, 'x'), s256(256, 'x');
    const struct {
        const char *name;
        const char *id, *region, *user, *pwd;
        bool ok;
    } cases[] = {
        {"longest of each", s15.c_str(), s15.c_str(), s255.c_str(), s255.c_str(), true},
        {"empty texts", "", "", "", "", true},
        {"id 16", s16.c_str(), "r", "u", "p", false},
        {"region 16", "1", s16.c_str(), "u", "p", false},
        {"user 256", "1", "r", s256.c_str(), "p", false},
        /* On a second operation the derived registry password arrives here as the secret. */
        {"password 256", "1", "r", "AWS", s256.c_str(), false},
        {"null region", "1", nullptr, "u", "p", false},
    };
    for (const auto &c : cases) {
        errnoSet(0);
        // The default arguments of client() apply only to arguments left out, so the null region
        // of the last row does reach the creation function.
        AWS_ECR_CLIENT *k = client(c.id, c.region, c.user, c.pwd);
        EXPECT_EQ(k != nullptr, c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(errnoGet(), QMC_MGR_ERR_INVALID_ARG) << c.name;
        }
        // Refused rows pass null here, which the delete function has to accept; the call after the
        // loop checks the same on its own.
        qmcMgrAwsEcrClientDelete(k);
    }
    EXPECT_EQ(qmcMgrAwsEcrPasswordGet(nullptr), nullptr);
    qmcMgrAwsEcrClientDelete(nullptr);
}

// Besides wrong lengths, foreign characters and misplaced padding, the decoder refuses leftover
// bits that are not zero. In "Zg==" the 'g' is 32, binary 100000, whose low four bits are unused
// and zero; in "Zh==" the 'h' is 33, so one of them is set and the text is refused although it
// would also yield "f". "Zm9=" fails the same way, '9' being 61 with its lowest bit set, where
// "Zm8=" passes. Empty text is refused as well.
TEST(Base64, StrictDecoder)
{
    const struct {
        const char *in;
        const char *out; /* nullptr: refused */
    } cases[] = {
        {"Zg==", "f"},          {"Zm8=", "fo"},          {"Zm9v", "foo"},        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},  {"Zm9vYmFy", "foobar"},  {"QVdTOnB3", "AWS:pw"}, {"", nullptr},
        {"Zg=", nullptr},       {"Z===", nullptr},       {"Zh==", nullptr},      {"Zm9=", nullptr},
        {"Zm9v\n", nullptr},    {"Zm=v", nullptr},       {"Zg==Zg==", nullptr},  {"Zm9v YmFy", nullptr},
        {"Zm9-", nullptr},      {"=Zm9", nullptr},
    };
    for (const auto &c : cases) {
        unsigned char out[64];
        size_t len = 99;
        STATUS s = qmcMgrBase64Decode(c.in, out, sizeof out, &len);
        if (c.out == nullptr) {
            EXPECT_EQ(s, ERROR) << c.in;
        } else {
            ASSERT_EQ(s, OK) << c.in;
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), c.out) << c.in;
            // The decoder adds a NUL that the length does not count, so the buffer needs one byte
            // more than the decoded data.
            EXPECT_EQ(out[len], '\0');
        }
    }
    // "Zm9vYg==" decodes to the four bytes "foob" and needs five with the NUL, so it is refused;
    // "Zm9v" needs exactly the four there are.
    unsigned char small[4];
    size_t len = 0;
    EXPECT_EQ(qmcMgrBase64Decode("Zm9vYg==", small, sizeof small, &len), ERROR);
    EXPECT_EQ(qmcMgrBase64Decode("Zm9v", small, sizeof small, &len), OK);
}

// Encoder for building test tokens, kept apart from the decoder under test. It works on the
// string's size and not on a terminator, so a token may contain a NUL byte. As an example,
// "AWS:pw" becomes "QVdTOnB3".
std::string b64(const std::string &s)
{
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around to a huge number for strings
    // shorter than two bytes.
    for (; i + 2 < s.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended where char is signed; the
        // extra high bits would push the index v >> 18 past the 64 characters of the alphabet.
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    // After the loop at most two bytes remain. One byte gives two characters and "==", two give
    // three characters and "=", with the unused low bits zero as the strict decoder demands.
    if (s.size() - i == 1) {
        unsigned v = (unsigned char)s[i] << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (s.size() - i == 2) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

// Wraps a token in the shape the parser looks for, an array whose first object holds the token.
// The text goes in without JSON escaping, so it must contain no quote or backslash; base64 never
// does.
std::string answer(const std::string &token_b64)
{
    return R"({"authorizationData": [{"authorizationToken": ")" + token_b64 + R"(", "expiresAt": 1}]})";
}

// The decoded token must begin with "AWS:", and everything after that first colon is the password,
// so "AWS:a:b" gives "a:b". Passwords of 4095 characters are accepted and of 4096 refused. The row
// with a NUL passes the length 7 explicitly, as the string would otherwise end at the NUL and look
// like a valid "AWS:a".
TEST(AwsEcrToken, AnswerTable)
{
    const std::string long_pwd(4096, 'p');
    const struct {
        const char *name;
        std::string body;
        const char *password; /* nullptr: refused */
    } cases[] = {
        {"password", answer(b64("AWS:registry-password")), "registry-password"},
        {"colon inside the password", answer(b64("AWS:a:b")), "a:b"},
        {"longest password", answer(b64("AWS:" + std::string(4095, 'p'))), nullptr},
        {"password too long", answer(b64("AWS:" + long_pwd)), nullptr},
        {"not json", "not json", nullptr},
        {"not an object", "[1]", nullptr},
        {"no authorizationData", "{}", nullptr},
        {"authorizationData not an array", R"({"authorizationData": {}})", nullptr},
        {"empty array", R"({"authorizationData": []})", nullptr},
        {"token not a string", R"({"authorizationData": [{"authorizationToken": 1}]})", nullptr},
        {"bad base64", answer("QVdT*nB3"), nullptr},
        {"AWS elsewhere", answer(b64("user:AWS:pw")), nullptr},
        {"AWS without colon", answer(b64("AWSpw")), nullptr},
        {"only AWS", answer(b64("AWS")), nullptr},
        {"NUL inside", answer(b64(std::string("AWS:a\0b", 7))), nullptr},
    };
    for (const auto &c : cases) {
        // A new client for each row, so a password stored by an accepted row can't be mistaken for
        // the result of a later one.
        AWS_ECR_CLIENT *k = client();
        ASSERT_NE(k, nullptr);
        STATUS s = qmcMgrAwsEcrTokenFromJson(k, c.body.c_str());
        if (c.password) {
            ASSERT_EQ(s, OK) << c.name;
            EXPECT_STREQ(k->token, c.password) << c.name;
        } else if (std::string(c.name) == "longest password") {
            // This row has a null password although it is accepted, and only its name tells it
            // apart: renamed, it would land in the refusal branch below.
            ASSERT_EQ(s, OK) << c.name;
            EXPECT_EQ(strlen(k->token), 4095u);
        } else {
            EXPECT_EQ(s, ERROR) << c.name;
            // A refused answer must leave the token empty, with no part of a password that later
            // code could take for a whole one.
            EXPECT_EQ(k->token[0], '\0') << c.name;
        }
        qmcMgrAwsEcrClientDelete(k);
    }
}

/* The whole exchange: the TLS stand-in of the token API checks the signature with botocore; the
 * registry (Basic, TLS) accepts user "AWS" with the password it hands out. Names resolve to loopback
 * through the transfer module's connect-to test hook, so nothing is looked up. */
TEST(AwsEcrExchange, SignedRequestGivesAPasswordTheRegistryAccepts)
{
    qmctest::loopbackOnlyEnvironment();
    const std::string api_host = "api.ecr.us-east-1.amazonaws.com";
    const std::string reg_host = "123456789012.dkr.ecr.us-east-1.amazonaws.com";
    const std::string password = "ecr-registry-password-0123456789";
    qmctest::RegistryOptions opt;
    opt.tls = true;
    // The token server below is started with this registry's certificate and key, so the names of
    // both hosts are given here.
    opt.extraNames = {api_host, reg_host};
    opt.user = "AWS";
    opt.password = password;
    qmctest::RegistryServer reg(qmctest::RegistryMode::Basic, opt);
    ASSERT_TRUE(reg.ok()) << reg.error();

    qmctest::TempDir dir;
    // Declared after the directory and therefore destroyed before it, since the server keeps its
    // log and port file there.
    qmctest::ChildProcess ecr;
    ASSERT_TRUE(qmctest::startServer(ecr,
                                     {"/usr/bin/python3", qmctest::fixtureScript("ecr_fake.py"), "--access-key",
                                      kAccessKey, "--secret", kSecret, "--region", "us-east-1", "--password",
                                      password, "--log", dir / "ecr.log", "--port-file", dir / "port",
                                      "--tls-cert", reg.tlsFiles().cert, "--tls-key", reg.tlsFiles().key},
                                     dir / "ecr.out"));
    // The server's port is not known in advance: it is read from the file the server writes, and
    // only then can the connection be redirected to it.
    int ecr_port = qmctest::waitPortFile(dir / "port", ecr);
    ASSERT_GT(ecr_port, 0) << qmctest::readFile(dir / "ecr.out");

    std::string reg_port = reg.host().substr(reg.host().rfind(':') + 1);
    ASSERT_EQ(qmcMgrTestConnectToAdd((api_host + ":443:127.0.0.1:" + std::to_string(ecr_port)).c_str()), OK);
    ASSERT_EQ(qmcMgrTestConnectToAdd((reg_host + ":443:127.0.0.1:" + reg_port).c_str()), OK);
    EXPECT_EQ(qmcMgrTestConnectToAdd("evil.example:443:10.0.0.1:443"), ERROR);
    setenv("QMC_TLS_CA_CERT_FILE", reg.tlsFiles().caCert.c_str(), 1);

    REGISTRY_CTX h = qmcRegistryCtxCreate();
    ASSERT_EQ(qmcRegistryCtxImageSet(h, (reg_host + "/team/app:1.0").c_str()), OK);
    // The access key and secret go in as an ordinary user name and password. Authentication signs
    // the token request with them and then puts "AWS" and the password it received in their place,
    // as the checks after the call show.
    ASSERT_EQ(qmcRegistryCtxUserNameSet(h, kAccessKey), OK);
    ASSERT_EQ(qmcRegistryCtxUserPwdSet(h, kSecret), OK);
    struct RegistryCtxSt *ctx = qmcMgrTestRegistryCtx(h);
    errnoSet(0);
    EXPECT_EQ(qmcMgrRegistryAuthenticate(ctx), OK) << std::hex << errnoGet() << " " << qmctest::readFile(dir / "ecr.log");
    EXPECT_STREQ(curlCtxUserNameGet(ctx->curl_ctx), "AWS");
    EXPECT_EQ(std::string(curlCtxUserPwdGet(ctx->curl_ctx)), password);
    EXPECT_EQ(ctx->curl_ctx->http_auth_method, HTTP_AUTH_METHOD_BASIC);
    // The code of the last transfer, which went to the registry, so the derived password was
    // accepted there and not merely stored.
    EXPECT_EQ(curlCtxHttpRespCodeGet(ctx->curl_ctx), 200);

    std::string log = qmctest::readFile(dir / "ecr.log");
    EXPECT_NE(log.find("\"X-Amz-Target\": \"AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken\""),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(kSecret), std::string::npos) << "the secret key was sent";
    // The transfer context can carry a user name and password, so the signed request must be sent
    // without them: it has its own Authorization header.
    EXPECT_EQ(log.find("Basic"), std::string::npos) << "Basic credentials went along with the signed request";
    /* The answer that held the password was wiped from the body buffer. */
    EXPECT_EQ(std::string(curlCtxRespBodyGet(ctx->curl_ctx)).find("authorizationToken"), std::string::npos);

    /* The context now holds user "AWS" and the derived password for good: a second operation signs
     * with that password as the secret key, which the token API refuses. */
    errnoSet(0);
    // The derived password has 32 characters, well within the 255 allowed for a secret, so the
    // client is created and the request really goes out. The failure is thus the server's 403,
    // reported as an HTTP response error and not as an invalid argument.
    EXPECT_EQ(qmcMgrRegistryAuthenticate(ctx), ERROR);
    EXPECT_EQ(errnoGet(), QMC_MGR_ERR_HTTP_RESPONSE);
    EXPECT_EQ(curlCtxHttpRespCodeGet(ctx->curl_ctx), 403);

    qmcRegistryCtxDelete(h);
    // The redirections and the environment variable belong to the whole process, so both are
    // undone here to keep them from reaching tests that run later.
    qmcMgrTestConnectToAdd(nullptr);
    unsetenv("QMC_TLS_CA_CERT_FILE");
}

} // namespace
