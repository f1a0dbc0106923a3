/* qmcMgrAwsEcrLib: the cloud registry's token exchange. A GetAuthorizationToken request signed with
 * AWS Signature Version 4 (HMAC-SHA256, service "ecr") is posted through the registry context's
 * transfer context; the answer's base64 "AWS:<password>" gives the registry password. The secret key
 * only ever keys the HMAC chain: it is never sent, and every key of the chain is wiped after use. */
#include "qmcMgrAwsEcrLib.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <jansson.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "qmcMgrLibP.h"
#include "qmcMgrPrint.h"
#include "quilmar.h"

namespace {

// These strings go both into the signed text and, for the content type and target, into the
// headers that are sent. The registry recomputes the signature from what it receives, so the two
// uses must stay byte for byte the same.
const char kService[] = "ecr";
const char kContentType[] = "application/x-amz-json-1.1";
const char kTarget[] = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken";
// Signature Version 4 wants these names in lower case and sorted. They must match, in the same
// order, the header lines that qmcMgrAwsEcrRequestSign builds, so a header added there has to be
// added here too.
const char kSignedHeaders[] = "content-type;host;x-amz-date;x-amz-target";
const char kAlgorithm[] = "AWS4-HMAC-SHA256";
const char kUserName[] = "AWS";

constexpr size_t kBuf = 1024;
constexpr size_t kDigestLen = 32;
/* "AWS4" and a secret key of at most 255 characters. */
constexpr size_t kKeySecretMax = 4 + QMC_MGR_AWS_KEY_MAX;

// Writes 2 * len digits and a terminator, so hex needs 2 * len + 1 bytes: 65 for a 32-byte digest.
// The byte 0xa5 becomes "a5". The digits are lower case because the hex text is itself hashed or
// compared as part of the signature.
void bin2hex(const unsigned char *bin, size_t len, char *hex)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        hex[2 * i] = digits[bin[i] >> 4];
        hex[2 * i + 1] = digits[bin[i] & 0x0f];
    }
    hex[2 * len] = '\0';
}

// Hashes the characters of text up to, but not including, its terminator. hex is written only on
// success.
bool sha256Hex(const char *text, char hex[2 * kDigestLen + 1])
{
    unsigned char md[kDigestLen];
    unsigned int md_len = 0;
    if (EVP_Digest(text, strlen(text), md, &md_len, EVP_sha256(), NULL) != 1 || md_len != kDigestLen)
        return false;
    bin2hex(md, kDigestLen, hex);
    return true;
}

// The key is raw bytes with an explicit length, since an intermediate digest may contain zeros,
// while data is an ordinary C string. A false result means out must not be used.
bool hmacSha256(const unsigned char *key, size_t key_len, const char *data, unsigned char out[kDigestLen])
{
    EVP_MAC *mac = EVP_MAC_fetch(NULL, "HMAC", NULL);
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : NULL;
    if (ctx == NULL) {
        qmcMgrErr("malloc failed for ctx\n");
        EVP_MAC_free(mac);
        return false;
    }
    // The parameter constructor takes a non-const pointer, hence a local array rather than a
    // literal. Its length argument of 0 makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    size_t out_len = 0;
    bool ok = EVP_MAC_init(ctx, key, key_len, params) == 1 &&
              EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(data), strlen(data)) == 1 &&
              EVP_MAC_final(ctx, out, &out_len, kDigestLen) == 1 && out_len == kDigestLen;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return ok;
}

// Tells whether an snprintf result was complete. snprintf returns the length it wanted to write,
// so with a size of 32 a result of 31 fits, while 32 means the last character was lost to the
// terminator.
bool fits(int n, size_t size) { return n >= 0 && static_cast<size_t>(n) < size; }

/* SigV4 signing key: HMAC-SHA256 keyed with "AWS4" + secret, chained over date, region, service and
 * "aws4_request". Every intermediate key is wiped. */
STATUS signingKeyDerive(const char *secret_access_key, const char *date, const char *region, const char *service,
                        unsigned char key[kDigestLen])
{
    char k_secret[kKeySecretMax];
    // n is both the overflow check and the HMAC key length below. It leaves out the terminator, so
    // a secret of 40 characters gives a key of 44 bytes.
    int n = snprintf(k_secret, sizeof k_secret, "AWS4%s", secret_access_key);
    if (!fits(n, sizeof k_secret)) {
        qmcMgrErr("secret_access_key length is too long\n");
        qmcMgrWipe(k_secret, sizeof k_secret);
        return ERROR;
    }
    unsigned char k_date[kDigestLen], k_region[kDigestLen], k_service[kDigestLen];
    // Each digest keys the next step, so the order date, region, service, fixed suffix is part of
    // the result. The first failure stops the chain, and the wipes below run either way.
    bool ok = hmacSha256(reinterpret_cast<unsigned char *>(k_secret), static_cast<size_t>(n), date, k_date) &&
              hmacSha256(k_date, kDigestLen, region, k_region) &&
              hmacSha256(k_region, kDigestLen, service, k_service) &&
              hmacSha256(k_service, kDigestLen, "aws4_request", key);
    qmcMgrWipe(k_secret, sizeof k_secret);
    qmcMgrWipe(k_date, sizeof k_date);
    qmcMgrWipe(k_region, sizeof k_region);
    qmcMgrWipe(k_service, sizeof k_service);
    return ok ? OK : ERROR;
}

/* Allocated work buffer that is wiped and freed when it goes. */
struct WorkBuf {
    char *p;
    // A failed allocation is reported here but leaves p NULL, so users must test p before writing.
    // calloc makes the buffer start as an empty string.
    explicit WorkBuf(const char *what) : p(static_cast<char *>(calloc(1, kBuf)))
    {
        if (p == NULL)
            qmcMgrErr("malloc failed for %s\n", what);
    }
    ~WorkBuf()
    {
        qmcMgrWipe(p, p ? kBuf : 0);
        free(p);
    }
    // Copying is forbidden because two objects holding the same p would both free it.
    WorkBuf(const WorkBuf &) = delete;
    WorkBuf &operator=(const WorkBuf &) = delete;
};

/* POSTs the signed request and keeps the password of a 200 answer in client->token. */
STATUS qmcMgrAwsEcrAuthTokenGet(AWS_ECR_CLIENT *client)
{
    // The signature is bound to the time in UTC, so local time must not be used here.
    time_t now = time(NULL);
    struct tm utc;
    if (gmtime_r(&now, &utc) == NULL) {
        qmcMgrErr("gmtime failed\n");
        return ERROR;
    }
    AWS_ECR_SIGNED_REQUEST *req = static_cast<AWS_ECR_SIGNED_REQUEST *>(calloc(1, sizeof *req));
    WorkBuf endpoint("endpoint");
    if (req == NULL || endpoint.p == NULL) {
        if (req == NULL)
            qmcMgrErr("malloc failed for canonical_request\n");
        free(req);
        return ERROR;
    }
    STATUS status = ERROR;
    // Declared ahead of the first goto, since C++ forbids jumping forward past an initialised
    // variable that is still in scope at the label. It is still NULL at the cleanup when signing
    // fails.
    HTTP_HEADER *header = NULL;
    if (qmcMgrAwsEcrRequestSign(client, &utc, req) != OK)
        goto done;
    snprintf(endpoint.p, 256, "https://%s/", req->host);
    header = httpHeaderCreate();
    if (header == NULL) {
        qmcMgrErr("malloc failed for http_header\n");
        goto done;
    }
    {
        // The enclosing braces end the scope of line, the tables and post before the label, which
        // lets the earlier gotos jump over them.
        char line[kBuf];
        // Names and values are paired by index. The host is signed as well but is not listed,
        // because an HTTP client takes it from the URL, which is built from the same req->host.
        const char *const names[] = {"Content-Type", "X-Amz-Date", "X-Amz-Target", "Authorization"};
        const char *const values[] = {kContentType, req->amz_date, kTarget, req->authorization};
        for (size_t i = 0; i < 4; ++i) {
            snprintf(line, sizeof line, "%s: %s", names[i], values[i]);
            if (httpHeaderAppend(header, line) != OK) {
                qmcMgrErr("malloc failed for header_item\n");
                goto done;
            }
        }
        // The body must be exactly the text whose hash went into the signature, so req->payload
        // must not change after signing.
        POST_DATA post = {req->payload, strlen(req->payload)};
        /* An answer too large to take keeps its status and fails as a token answer. */
        if (qmcMgrCurlPost(endpoint.p, client->curl_ctx, &post, header) != OK &&
            !curlCtxBodyOverLimitGet(client->curl_ctx)) {
            errnoSet(QMC_MGR_ERR_CURL);
            goto done;
        }
    }
    // The status is judged before the body: a 403 ends as QMC_MGR_ERR_HTTP_RESPONSE whatever its
    // size, while an oversized 200 ends as QMC_MGR_ERR_TOKEN.
    if (curlCtxHttpRespCodeGet(client->curl_ctx) != 200) {
        errnoSet(QMC_MGR_ERR_HTTP_RESPONSE);
        qmcMgrErr("qmcMgrAwsEcrAuthTokenGet error : %s\n", curlCtxRespBodyGet(client->curl_ctx));
        goto done;
    }
    // The size test comes first so that an answer over the limit is never handed to the JSON
    // parser.
    if (curlCtxBodyOverLimitGet(client->curl_ctx) ||
        qmcMgrAwsEcrTokenFromJson(client, curlCtxRespBodyGet(client->curl_ctx)) != OK) {
        errnoSet(QMC_MGR_ERR_TOKEN);
        goto done;
    }
    status = OK;
done:
    // Success and failure both pass here. By now the password has been copied to client->token, so
    // the body that carried it in base64 can go.
    curlCtxRespBodyWipe(client->curl_ctx);
    httpHeaderFree(header);
    qmcMgrWipe(req, sizeof *req);
    free(req);
    return status;
}

} // namespace

extern "C" {

STATUS qmcMgrAwsSigV4SigningKey(const char *secret_access_key, const char *date, const char *region,
                                const char *service, unsigned char key[32])
{
    return signingKeyDerive(secret_access_key, date, region, service, key);
}

// signature_hex needs room for 65 bytes and is written only on success. The signing key lives in
// this call alone and is wiped on both outcomes.
STATUS qmcMgrAwsSigV4Signature(const char *secret_access_key, const char *date, const char *region,
                               const char *service, const char *string_to_sign, char *signature_hex)
{
    unsigned char key[kDigestLen];
    unsigned char sig[kDigestLen];
    STATUS status = ERROR;
    if (signingKeyDerive(secret_access_key, date, region, service, key) == OK &&
        hmacSha256(key, kDigestLen, string_to_sign, sig)) {
        bin2hex(sig, kDigestLen, signature_hex);
        status = OK;
    }
    qmcMgrWipe(key, sizeof key);
    return status;
}

// For the region "us-east-1" the host starts with "api.ecr.us-east-1." followed by the domain. On
// ERROR host may hold a truncated name and must not be used.
STATUS qmcMgrAwsEcrApiHostGet(const char *region, char *host, size_t host_size)
{
    int n = snprintf(host, host_size, "api.ecr.%s.%s", region, QMC_MGR_AWS_ECR_DOMAIN);
    return fits(n, host_size) ? OK : ERROR;
}

// Takes the time as an argument, so the same client and time always give the same request; the
// caller passes UTC. On ERROR req may be partly filled.
STATUS qmcMgrAwsEcrRequestSign(const AWS_ECR_CLIENT *client, const struct tm *now, AWS_ECR_SIGNED_REQUEST *req)
{
    // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 4 and a tm_mday of 7 print as
    // "0507". Both texts come from the same tm, which keeps the date in the credential scope equal
    // to the one in amz_date.
    snprintf(req->amz_date, sizeof req->amz_date, "%d%02d%02dT%02d%02d%02dZ", now->tm_year + 1900, now->tm_mon + 1,
             now->tm_mday, now->tm_hour, now->tm_min, now->tm_sec);
    snprintf(req->date, sizeof req->date, "%d%02d%02d", now->tm_year + 1900, now->tm_mon + 1, now->tm_mday);
    if (qmcMgrAwsEcrApiHostGet(client->region, req->host, sizeof req->host) != OK)
        return ERROR;

    WorkBuf headers("canonical_headers");
    WorkBuf scope("credential_scope");
    if (headers.p == NULL || scope.p == NULL)
        return ERROR;
    char payload_hash[2 * kDigestLen + 1];
    char request_hash[2 * kDigestLen + 1];
    char signature[2 * kDigestLen + 1];
    // The order is fixed by the data: payload, its hash, canonical request, its hash, string to
    // sign, signature, authorization. Any truncation stops the chain, as a cut text would be
    // signed wrongly. In the canonical request the empty argument is the query string, and the
    // newline ending the header block plus the one in the format give the required blank line.
    bool ok =
        fits(snprintf(headers.p, kBuf, "content-type:%s\nhost:%s\nx-amz-date:%s\nx-amz-target:%s\n", kContentType,
                      req->host, req->amz_date, kTarget),
             kBuf) &&
        fits(snprintf(req->payload, sizeof req->payload,
                      "{\"Action\": \"GetAuthorizationToken\", \"Version\": \"2015-09-21\", "
                      "\"registryIds\": [\"%s\"]}",
                      client->registry_id),
             sizeof req->payload) &&
        sha256Hex(req->payload, payload_hash) &&
        fits(snprintf(req->canonical_request, sizeof req->canonical_request, "%s\n%s\n%s\n%s\n%s\n%s", "POST", "/",
                      "", headers.p, kSignedHeaders, payload_hash),
             sizeof req->canonical_request) &&
        fits(snprintf(scope.p, kBuf, "%s/%s/%s/aws4_request", req->date, client->region, kService), kBuf) &&
        sha256Hex(req->canonical_request, request_hash) &&
        fits(snprintf(req->string_to_sign, sizeof req->string_to_sign, "%s\n%s\n%s\n%s", kAlgorithm, req->amz_date,
                      scope.p, request_hash),
             sizeof req->string_to_sign) &&
        qmcMgrAwsSigV4Signature(client->secret_access_key, req->date, client->region, kService,
                                req->string_to_sign, signature) == OK &&
        fits(snprintf(req->authorization, sizeof req->authorization,
                      "%s Credential=%s/%s, SignedHeaders=%s, Signature=%s", kAlgorithm, client->access_key_id,
                      scope.p, kSignedHeaders, signature),
             sizeof req->authorization);
    return ok ? OK : ERROR;
}

// The user name serves as the access key id and the password as the secret key. The texts are
// copied, but curl_ctx is only borrowed: it must outlive the client, and the delete function
// leaves it alone.
AWS_ECR_CLIENT *qmcMgrAwsEcrClientCreate(const char *registry_id, const char *region, const char *user_name,
                                         const char *user_pwd, CURL_CTX *curl_ctx)
{
    if (registry_id == NULL || region == NULL || user_name == NULL || user_pwd == NULL || curl_ctx == NULL) {
        errnoSet(QMC_MGR_ERR_INVALID_ARG);
        qmcMgrErr("Invalid argument\n");
        return NULL;
    }
    AWS_ECR_CLIENT *client = static_cast<AWS_ECR_CLIENT *>(calloc(1, sizeof(AWS_ECR_CLIENT)));
    if (client == NULL) {
        errnoSet(QMC_MGR_ERR_NO_MEMORY);
        qmcMgrErr("malloc failed for aws_ecr_client\n");
        return NULL;
    }
    struct {
        char *field;
        size_t size;
        const char *value;
        const char *message;
    } const copies[] = {
        {client->registry_id, sizeof client->registry_id, registry_id, "registry_id length is too long\n"},
        {client->region, sizeof client->region, region, "region length is too long\n"},
        {client->access_key_id, sizeof client->access_key_id, user_name, "user_name length is too long\n"},
        {client->secret_access_key, sizeof client->secret_access_key, user_pwd, "user_password length is too long\n"},
    };
    for (const auto &c : copies) {
        // A length equal to the field size is refused too, because no byte would be left for the
        // terminator. strnlen never reads further than the field could hold.
        size_t len = strnlen(c.value, c.size);
        if (len >= c.size) {
            errnoSet(QMC_MGR_ERR_INVALID_ARG);
            qmcMgrErr("%s", c.message);
            // Goes through the delete function rather than a bare free, so that values already
            // copied are wiped.
            qmcMgrAwsEcrClientDelete(client);
            return NULL;
        }
        // Copies no terminator; the zeroed allocation supplies it.
        memcpy(c.field, c.value, len);
    }
    client->curl_ctx = curl_ctx;
    return client;
}

void qmcMgrAwsEcrClientDelete(AWS_ECR_CLIENT *client)
{
    if (client == NULL)
        return;
    qmcMgrWipe(client, sizeof *client);
    free(client);
}

// Fetches a new password on each call. The result points into the client, so it is valid until the
// client is deleted and is overwritten by the next successful fetch.
const char *qmcMgrAwsEcrPasswordGet(AWS_ECR_CLIENT *client)
{
    if (client == NULL) {
        qmcMgrErr("Invalid argument\n");
        return NULL;
    }
    if (qmcMgrAwsEcrAuthTokenGet(client) != OK)
        return NULL;
    return client->token;
}

// Strict decoder: no line breaks, no missing padding, no empty input. out also gets a terminator
// that out_len does not count. On ERROR out may already hold some decoded bytes, and out_len is
// left unset.
STATUS qmcMgrBase64Decode(const char *in, unsigned char *out, size_t out_size, size_t *out_len)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t len = strlen(in);
    if (len == 0 || len % 4 != 0)
        return ERROR;
    // Counts '=' in the last two places only. In "QQ=A" this gives 1, and the loop then refuses
    // the '=' at position 2 because it lies before 4 - 1.
    size_t pad = (in[len - 1] == '=') + (len >= 2 && in[len - 2] == '=');
    // "QVdTOnB3" has 8 characters and no padding, giving 6 bytes, "AWS:pw"; "QUI=" gives 3 - 1 = 2
    // bytes, "AB".
    size_t decoded = len / 4 * 3 - pad;
    if (decoded + 1 > out_size)
        return ERROR;
    size_t o = 0;
    for (size_t i = 0; i < len; i += 4) {
        unsigned int v = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = in[i + j];
            unsigned int d = 0;
            if (c == '=') {
                /* Padding only at the very end. */
                if (i + 4 != len || j < 4 - pad)
                    return ERROR;
            } else {
                const char *p = strchr(alphabet, c);
                // strchr also finds the terminator of the alphabet, so a zero character needs its
                // own test.
                if (c == '\0' || p == NULL)
                    return ERROR;
                d = static_cast<unsigned int>(p - alphabet);
            }
            // Four groups of 6 bits fill the low 24 bits of v; a '=' adds six zero bits.
            v = (v << 6) | d;
        }
        unsigned char bytes[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v)};
        // Testing bytes[n] below is enough, since the spare bits all fall in the first dropped
        // byte. "QUI=" leaves 0 there and passes; "QUJ=" leaves 0x40 and is refused, though both
        // would give "AB".
        size_t n = (i + 4 == len) ? 3 - pad : 3;
        /* Bits under the padding must be zero (one encoding per value). */
        if (i + 4 == len && pad > 0 && bytes[n] != 0)
            return ERROR;
        for (size_t k = 0; k < n; ++k)
            out[o++] = bytes[k];
    }
    out[o] = '\0';
    *out_len = o;
    return OK;
}

// Expects authorizationData[0].authorizationToken to be base64 of "AWS:" and the password.
// client->token changes only on success, so a failed answer leaves an earlier password in place.
STATUS qmcMgrAwsEcrTokenFromJson(AWS_ECR_CLIENT *client, const char *body)
{
    json_error_t jerr;
    // Comes before the parse so that it is in effect when jansson starts allocating.
    qmcMgrJsonWipingFreeInstall();
    // With this flag a repeated key makes the parse fail instead of letting the last value win.
    json_t *root = json_loads(body, JSON_REJECT_DUPLICATES, &jerr);
    if (root == NULL) {
        qmcMgrErr("json_loads failed\n");
        return ERROR;
    }
    STATUS status = ERROR;
    unsigned char *decoded = NULL;
    // Set in the same condition that allocates decoded. Until then it stays 0, which matches the
    // NULL pointer in the wipe below.
    size_t decoded_size = 0;
    // jansson's getters return NULL for a NULL or wrongly typed argument, so these lookups can run
    // before the type checks. They return borrowed references: only root is released, and data and
    // token end with it.
    json_t *data = json_object_get(root, "authorizationData");
    json_t *token = json_object_get(json_array_get(data, 0), "authorizationToken");
    size_t decoded_len = 0;
    if (!json_is_object(root)) {
        qmcMgrErr("user_token is not an object\n");
    } else if (!json_is_array(data)) {
        qmcMgrErr("authorizationData is not an array\n");
    } else if (!json_is_string(token)) {
        qmcMgrErr("authorizationToken not found\n");
    } else if ((decoded_size = json_string_length(token) / 4 * 3 + 1),
               (decoded = static_cast<unsigned char *>(calloc(1, decoded_size))) == NULL) {
        qmcMgrErr("malloc failed for user_token_str\n");
    } else if (qmcMgrBase64Decode(json_string_value(token), decoded, decoded_size, &decoded_len) != OK) {
        qmcMgrErr("Curl_base64_decode error\n");
    } else if (decoded_len < 4 || memcmp(decoded, "AWS:", 4) != 0) {
        // The length is tested first so that memcmp never looks past a short result such as "AW".
        qmcMgrErr("no user name %s found in user_token_str\n", kUserName);
    } else if (decoded_len - 4 >= sizeof client->token || memchr(decoded + 4, '\0', decoded_len - 4) != NULL) {
        // Covers two cases: a password that leaves no room for the terminator, and one with a zero
        // byte inside, which would be cut short when read as a C string.
        qmcMgrErr("token_str length is too long\n");
    } else {
        // Clearing the whole field both terminates the new password and removes the tail of a
        // longer earlier one.
        memset(client->token, 0, sizeof client->token);
        memcpy(client->token, decoded + 4, decoded_len - 4);
        status = OK;
    }
    qmcMgrWipe(decoded, decoded_size);
    free(decoded);
    // Must come before json_decref, which frees the strings: the base64 token is as secret as the
    // password it encodes.
    qmcMgrJsonStringsWipe(root);
    json_decref(root);
    return status;
}

} // extern "C"
