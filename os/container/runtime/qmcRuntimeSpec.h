/* qmcRuntimeSpec.h - reader of a bundle's "config.json" (OCI runtime configuration).
 *
 * A container keeps its parsed configuration for its whole life: the registry validates it and
 * mounts from it, start takes the process and OS settings from it, inspection reads it. Every text
 * points into the loaded JSON tree, which the configuration owns; all records are freed with it.
 */
#ifndef QMC_RUNTIME_SPEC_H
#define QMC_RUNTIME_SPEC_H

#include <stdbool.h>

#include <cjson/cJSON.h>

#include "qmcRuntime.h"

#include "quilmar.h"
#ifdef __cplusplus
extern "C" {
#endif

/* Hook kinds, indexing runtimeSpecConfig.hooks and runtimeHookName. */
enum {
    PRESTART = 0,
    CREATE_RUNTIME = 1,
    CREATE_CONTAINER = 2,
    START_CONTAINER = 3,
    POSTSTART = 4,
    POSTSTOP = 5,
    MAX_HOOK = 6
};

/* The member name of each hook kind under "hooks". */
extern const char *const runtimeHookName[MAX_HOOK];

/* Defaults and bounds of the "quilmar" section. The priority is kept as given (0 is the highest, 255
 * the lowest): what a process may run at is the spawn's to decide. The stack size comes from image
 * labels, so it is clamped to a bounded stack. */
#define QMC_SPEC_DEFAULT_PRIORITY 100
#define QMC_SPEC_DEFAULT_STACK_SIZE 8192
#define QMC_SPEC_STACK_SIZE_MIN 4096
#define QMC_SPEC_STACK_SIZE_MAX (16 * 1024 * 1024)

typedef struct runtimeSpecConfigProcess {
    char **args; /* NULL-terminated; a non-text element is a NULL entry */
    int argCount;
    char **env;  /* NULL-terminated, or NULL */
    int envCount;
    const char *cwd;
    bool terminal;
    cJSON *tree;
} runtimeSpecConfigProcess;

typedef struct runtimeSpecConfigQuilmar {
    int option;
    int priority;
    int stackSize;
    int taskOption;
    cJSON *tree; /* the "quilmar" object, or NULL */
} runtimeSpecConfigQuilmar;

typedef struct runtimeSpecConfigAnnotations {
    const char **k;
    const char **v; /* NULL for a value that is not a text */
    int count;
    cJSON *tree;
} runtimeSpecConfigAnnotations;

typedef struct runtimeSpecConfigMount {
    const char *src;
    const char *dst;
    char **opt; /* NULL-terminated, or NULL when there are none */
    const char *type;
} runtimeSpecConfigMount;

typedef struct runtimeSpecConfigMounts {
    int count;
    runtimeSpecConfigMount *mount;
    cJSON *tree;
} runtimeSpecConfigMounts;

typedef struct runtimeHookNode {
    const char *rtpPath;
    char **args;
    int argsCnt;
    char **env;
    int envCnt;
} runtimeHookNode;

typedef struct runtimeSpecConfigHook {
    int nodeCnt;
    runtimeHookNode **hookNode; /* a node without "path" is NULL */
    cJSON *tree;
} runtimeSpecConfigHook;

typedef struct runtimeSpecConfigRoot {
    const char *path;
    bool ro;
    cJSON *tree;
} runtimeSpecConfigRoot;

typedef struct runtimeSpecConfig {
    const char *version;
    const char *hostName;
    runtimeSpecConfigAnnotations *annotations;
    runtimeSpecConfigProcess *process; /* always present */
    runtimeSpecConfigHook *hooks[MAX_HOOK];
    runtimeSpecConfigRoot *root;
    runtimeSpecConfigQuilmar *quilmar; /* always present */
    runtimeSpecConfigMounts *mounts;
    cJSON *tree;
} runtimeSpecConfig;

/* Reads the configuration file at path. NULL when it is not accessible (the OS's error number, 2 when
 * missing), not JSON, or has no "process" with "args". */
runtimeSpecConfig *qmcInitializeRuntimeSpec(const char *path);

/* Frees every record, then the tree, then the configuration. NULL is accepted. */
void qmcDestroyRuntimeSpec(runtimeSpecConfig *config);

/* Member accessors: a JSON string's text, TRUE only for a JSON true, a JSON object; else NULL/false. */
const char *runtimeSpecGetString(const cJSON *obj, const char *name);
bool runtimeSpecGetBoolean(const cJSON *obj, const char *name);
cJSON *runtimeSpecGetObject(const cJSON *obj, const char *name);

#ifdef __cplusplus
}
#endif

#endif /* QMC_RUNTIME_SPEC_H */
