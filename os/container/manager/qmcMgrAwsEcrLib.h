/* qmcMgrAwsEcrLib: client of the cloud registry's token exchange. The registry does not take the
 * user's access key; its password comes from the GetAuthorizationToken API in a request signed with
 * AWS Signature Version 4 (service "ecr"). */
#ifndef QMC_MGR_AWS_ECR_LIB_H
#define QMC_MGR_AWS_ECR_LIB_H

#include <stddef.h>
#include <time.h>

#include "qmcMgrCurlLib.h"
#include "qmcMgrLib.h"

#include "quilmar.h"
#ifdef __cplusplus
extern "C" {
#endif

#define QMC_MGR_AWS_ID_MAX 16
#define QMC_MGR_AWS_REGION_MAX 16
#define QMC_MGR_AWS_KEY_MAX 256
#define QMC_MGR_AWS_TOKEN_MAX 4096

typedef struct AwsEcrClientSt {
    char registry_id[QMC_MGR_AWS_ID_MAX];
    char region[QMC_MGR_AWS_REGION_MAX];
    char access_key_id[QMC_MGR_AWS_KEY_MAX];
    char secret_access_key[QMC_MGR_AWS_KEY_MAX];
    char token[QMC_MGR_AWS_TOKEN_MAX];
    CURL_CTX *curl_ctx; /* borrowed from the registry context, not freed here */
} AWS_ECR_CLIENT;

AWS_ECR_CLIENT *qmcMgrAwsEcrClientCreate(const char *registry_id, const char *region,
                                         const char *user_name, const char *user_pwd,
                                         CURL_CTX *curl_ctx);
/* Overwrites the whole client (key material included) with zeros and frees it; NULL is ignored. */
void qmcMgrAwsEcrClientDelete(AWS_ECR_CLIENT *client);
/* Runs the signed token request; the text stays valid until the client is deleted. */
const char *qmcMgrAwsEcrPasswordGet(AWS_ECR_CLIENT *client);

/* The pieces below are exposed for tests. */

/* Regional API host of the service, e.g. "api.ecr.<region>.amazonaws.com". */
STATUS qmcMgrAwsEcrApiHostGet(const char *region, char *host, size_t host_size);

/* Signed request of one GetAuthorizationToken call at time 'now' (UTC). */
typedef struct AwsEcrSignedRequestSt {
    char amz_date[80];       /* "YYYYMMDDTHHMMSSZ" */
    char date[48];           /* "YYYYMMDD" */
    char host[64];
    char payload[1024];
    char canonical_request[1024];
    char string_to_sign[1024];
    char authorization[1024]; /* value of the Authorization header */
} AWS_ECR_SIGNED_REQUEST;

STATUS qmcMgrAwsEcrRequestSign(const AWS_ECR_CLIENT *client, const struct tm *now,
                               AWS_ECR_SIGNED_REQUEST *req);

/* Generic SigV4 pieces: the signing key (32 bytes) and the signature of a string (64 lower-case hex
 * + NUL). */
STATUS qmcMgrAwsSigV4SigningKey(const char *secret_access_key, const char *date, const char *region,
                                const char *service, unsigned char key[32]);
STATUS qmcMgrAwsSigV4Signature(const char *secret_access_key, const char *date, const char *region,
                               const char *service, const char *string_to_sign, char *signature_hex);

/* Extracts the registry password from a GetAuthorizationToken answer into client->token. */
STATUS qmcMgrAwsEcrTokenFromJson(AWS_ECR_CLIENT *client, const char *body);

/* Strict RFC 4648 base64 decoder (padding required, no white space). The output is NUL-terminated;
 * *out_len receives the decoded length. */
STATUS qmcMgrBase64Decode(const char *in, unsigned char *out, size_t out_size, size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif
