/* Public interface of the container manager libpondel: registry contexts and image references,
 * image pull, registry queries, error texts, the credential prompt and the function table.
 *
 * Every function returns STATUS (OK 0, ERROR -1) with the reason in the calling task's error number
 * (errnoGet) unless said otherwise. */
#ifndef QMC_MGR_LIB_H
#define QMC_MGR_LIB_H

#include <stddef.h>

#include "qmcMgrTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error numbers of the manager's module 0xe0 (texts: qmcErrnoStrGet), beside the plain 12. */
#define QMC_MGR_ERR_MODULE 0xe0
#define QMC_MGR_ERR_CURL 0xe00001
#define QMC_MGR_ERR_HTTP_RESPONSE 0xe00002
#define QMC_MGR_ERR_TOKEN 0xe00003
#define QMC_MGR_ERR_AUTH_HEADER 0xe00004
#define QMC_MGR_ERR_INTEGRITY 0xe00005
#define QMC_MGR_ERR_PLATFORM_NOT_FOUND 0xe00006
#define QMC_MGR_ERR_OCI_TRANSFORM 0xe00007
#define QMC_MGR_ERR_INVALID_ARG 0xe00008
#define QMC_MGR_ERR_MANIFEST_PARSE 0xe00009
#define QMC_MGR_ERR_TAGS_PARSE 0xe0000a
#define QMC_MGR_ERR_JSON_LOAD 0xe0000b
#define QMC_MGR_ERR_NO_MEMORY 12

/* Handle of a registry context; callers never see the structure. */
typedef void *REGISTRY_CTX;

/* Caller-owned result of an image pull. */
typedef struct ImageInfoSt {
    char image_name[128];
    char image_tag[128];
    char image_path[1024];
} IMAGE_INFO;

typedef STATUS (*qmcImagePullFun)(const char *imageName, const char *userName, const char *userPwd,
                                  BOOL insecureAccess, BOOL verbose, IMAGE_INFO *imageInfo);

typedef struct QmcMgrLibFuncsSt {
    qmcImagePullFun imagePull;
} QMC_MGR_LIB_FUNCS;

/* While nonzero, progress goes to standard output and error lines to standard error. */
extern BOOL _qmcMgrVerboseFlag;
/* Installed by the core module's load-time initialiser; NULL when the core is absent. */
extern QMC_MGR_LIB_FUNCS *qmcMgrLibFuncs;

/* Registry context. */
REGISTRY_CTX qmcRegistryCtxCreate(void);
void qmcRegistryCtxDelete(REGISTRY_CTX ctx);
STATUS qmcRegistryCtxUserNameSet(REGISTRY_CTX ctx, const char *user_name);
STATUS qmcRegistryCtxUserPwdSet(REGISTRY_CTX ctx, const char *user_pwd);
void qmcRegistryCtxSecureSet(REGISTRY_CTX ctx, BOOL secure);
void qmcRegistryCtxVerboseSet(REGISTRY_CTX ctx, BOOL verbose);
/* Parses "[registry/]repository[:tag]" into the context. */
STATUS qmcRegistryCtxImageSet(REGISTRY_CTX ctx, const char *image_ref);

/* Pull and queries. */
STATUS qmcImagePull(REGISTRY_CTX ctx, IMAGE_INFO *image_info);
STATUS qmcManifestListGet(REGISTRY_CTX ctx, char *output_buffer, size_t output_len);
STATUS qmcImageTagsGet(REGISTRY_CTX ctx, char *output_buffer, size_t output_len);

/* Texts: the last transfer of a context, and an error number. */
STATUS qmcRegistryCtxErrorStrGet(REGISTRY_CTX ctx, char *errbuf, size_t errbuf_len);
STATUS qmcErrnoStrGet(int err, char *errbuf, size_t errbuf_len);

/* Reads one line from standard input with terminal echo off. */
STATUS qmcMgrCredGetFromStdin(char *cred, size_t cred_size, const char *prompt);

/* Empty; referencing it links the core module and its initialiser into a program. */
void qmcMgrEnable(void);

#ifdef __cplusplus
}
#endif

#endif
