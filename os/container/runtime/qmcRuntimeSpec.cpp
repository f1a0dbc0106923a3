/* qmcRuntimeSpec.cpp - reader of a bundle's "config.json".
 *
 * "process" (with "args") and the "quilmar" section are required parts of the result: failing to
 * read them fails the read. Every other member is optional: one that is absent or malformed is left
 * out as a whole, while running out of memory on any member fails the read with 12. Texts are
 * borrowed from the tree; the records, vectors and arrays are heap blocks owned by the configuration.
 */
#include "qmcRuntimeSpec.h"

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

#include "qmcInternal.h"

extern "C" {
// The index is the hook kind: entry kind names the member of "hooks" that fills
// config->hooks[kind], so a change of order moves hooks to another slot.
const char *const runtimeHookName[MAX_HOOK] = {"prestart",  "createRuntime", "createContainer",
                                               "startContainer", "poststart", "poststop"};
}

namespace {

/* n zeroed elements; NULL with 12 when they cannot be had. */
template <typename T> T *allocZeroed(size_t n = 1)
{
    // Zeroing matters beyond the defaults: the destroy functions run on half-built records and
    // rely on unset pointers being NULL and unset counts 0.
    T *p = static_cast<T *>(calloc(n, sizeof(T)));
    if (p == nullptr)
        errnoSet(ENOMEM);
    return p;
}

/* A NULL-terminated vector of the texts of a JSON array's elements; an element that is not a text
 * gives a NULL entry. *count receives the element count. NULL when the array cannot be allocated. */
char **textVector(const cJSON *array, int *count)
{
    int n = cJSON_GetArraySize(array);
    // The extra element is the terminator. ["a", 5, "b"] gives "a", NULL, "b", NULL with a count
    // of 3, so a reader that stops at the first NULL misses "b"; the count tells the true length.
    char **v = allocZeroed<char *>(static_cast<size_t>(n) + 1);
    if (!v)
        return nullptr;
    int i = 0;
    const cJSON *item;
    cJSON_ArrayForEach(item, array) {
        v[i++] = cJSON_IsString(item) ? item->valuestring : nullptr;
    }
    *count = n;
    return v;
}

/* Reads an unsigned number given as text into *out, clamped to [lo, hi]. Numbers given as JSON
 * numbers are not read. */
void readRtpNumber(const cJSON *rtp, const char *name, int *out, uint32_t lo, uint32_t hi)
{
    // Without a text under name, *out keeps what it held, so a caller sets its default beforehand.
    const char *text = runtimeSpecGetString(rtp, name);
    if (!text)
        return;
    // The clamp runs on the unsigned value before the cast: with hi at INT32_MAX, 3000000000
    // becomes 2147483647 instead of a negative int.
    uint32_t v = qmc::leadingNumber(text);
    if (v < lo)
        v = lo;
    if (v > hi)
        v = hi;
    *out = static_cast<int>(v);
}

} // namespace

extern "C" {

// Accepts a NULL obj, as the cJSON lookup and type checks do, so lookups can be chained through
// absent parents. The text belongs to the tree and lives as long as it.
const char *runtimeSpecGetString(const cJSON *obj, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

bool runtimeSpecGetBoolean(const cJSON *obj, const char *name)
{
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(obj, name));
}

cJSON *runtimeSpecGetObject(const cJSON *obj, const char *name)
{
    cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsObject(item) ? item : nullptr;
}

/* --- process ----------------------------------------------------------------------------------- */

void destroyRuntimeSpecProcess(runtimeSpecConfigProcess *p)
{
    if (!p)
        return;
    // Only the vectors go: their entries point into the JSON tree, which qmcDestroyRuntimeSpec
    // deletes, and freeing them here would free them twice.
    free(p->args);
    free(p->env);
    free(p);
}

runtimeSpecConfigProcess *initializeRuntimeSpecProcess(const cJSON *tree)
{
    cJSON *process = runtimeSpecGetObject(tree, "process");
    // A missing "process" needs no check of its own: the lookup in NULL finds nothing, and the
    // array test fails. An empty "args" array does pass, with argCount 0.
    cJSON *args = cJSON_GetObjectItemCaseSensitive(process, "args");
    if (!cJSON_IsArray(args))
        return nullptr;
    runtimeSpecConfigProcess *p = allocZeroed<runtimeSpecConfigProcess>();
    if (!p)
        return nullptr;
    p->tree = process;
    p->args = textVector(args, &p->argCount);
    cJSON *env = cJSON_GetObjectItemCaseSensitive(process, "env");
    // An "env" that is absent or no array leaves env NULL and envCount 0, which is no error; only
    // a failed allocation is.
    bool ok = p->args && (!cJSON_IsArray(env) || (p->env = textVector(env, &p->envCount)) != nullptr);
    if (!ok) {
        destroyRuntimeSpecProcess(p);
        return nullptr;
    }
    p->cwd = runtimeSpecGetString(process, "cwd");
    p->terminal = runtimeSpecGetBoolean(process, "terminal");
    return p;
}

/* --- quilmar ----------------------------------------------------------------------------------- */

void destroyRuntimeSpecQuilmar(runtimeSpecConfigQuilmar *q)
{
    free(q);
}

runtimeSpecConfigQuilmar *initializeRuntimeSpecQuilmar(const cJSON *tree)
{
    runtimeSpecConfigQuilmar *q = allocZeroed<runtimeSpecConfigQuilmar>();
    if (!q)
        return nullptr;
    // Defaults come first because readRtpNumber writes only what the section gives; the two option
    // fields start from the 0 of the allocation.
    q->priority = QMC_SPEC_DEFAULT_PRIORITY;
    q->stackSize = QMC_SPEC_DEFAULT_STACK_SIZE;
    // A missing "quilmar" or "rtp" object does not fail the read: each lookup below then finds
    // nothing and the record holds the defaults. This function returns NULL only when memory runs
    // out.
    q->tree = runtimeSpecGetObject(tree, "quilmar");
    const cJSON *rtp = runtimeSpecGetObject(q->tree, "rtp");
    readRtpNumber(rtp, "rtpOptions", &q->option, 0, INT32_MAX);
    readRtpNumber(rtp, "rtpPriority", &q->priority, 0, INT32_MAX);
    readRtpNumber(rtp, "rtpStackSize", &q->stackSize, QMC_SPEC_STACK_SIZE_MIN, QMC_SPEC_STACK_SIZE_MAX);
    readRtpNumber(rtp, "rtpTaskOptions", &q->taskOption, 0, INT32_MAX);
    return q;
}

/* --- annotations ------------------------------------------------------------------------------- */

void destroyRuntimeSpecAnnotations(runtimeSpecConfigAnnotations *a)
{
    if (!a)
        return;
    free(a->k);
    free(a->v);
    free(a);
}

/* The optional readers below give NULL both for a member left out and for one that ran out of
 * memory; *failed tells the second apart. */

runtimeSpecConfigAnnotations *initializeRuntimeSpecAnnotations(const cJSON *tree, bool *failed)
{
    // cJSON counts the members of an object as array elements, and NULL as none, so an absent,
    // mistyped or empty "annotations" all end at n == 0. *failed is not written on that path; the
    // caller must have set it to false.
    cJSON *obj = runtimeSpecGetObject(tree, "annotations");
    int n = cJSON_GetArraySize(obj);
    if (n == 0)
        return nullptr;
    runtimeSpecConfigAnnotations *a = allocZeroed<runtimeSpecConfigAnnotations>();
    *failed = a == nullptr;
    if (!a)
        return nullptr;
    a->k = allocZeroed<const char *>(n);
    a->v = allocZeroed<const char *>(n);
    if (!a->k || !a->v) {
        destroyRuntimeSpecAnnotations(a);
        *failed = true;
        return nullptr;
    }
    a->tree = obj;
    const cJSON *item;
    cJSON_ArrayForEach(item, obj) {
        // k and v share an index: a value that is not a text keeps its key, with NULL in v. Both
        // point into the tree.
        a->k[a->count] = item->string;
        a->v[a->count] = cJSON_IsString(item) ? item->valuestring : nullptr;
        a->count++;
    }
    return a;
}

/* --- mounts ------------------------------------------------------------------------------------ */

void destroyRuntimeSpecMounts(runtimeSpecConfigMounts *m)
{
    if (!m)
        return;
    for (int i = 0; m->mount && i < m->count; i++)
        free(m->mount[i].opt);
    free(m->mount);
    free(m);
}

/* The "options" texts of one mount, or NULL when it has none. *failed tells an allocation failure
 * apart from no options. */
char **getMountsOption(const cJSON *mount, bool *failed)
{
    const cJSON *opts = cJSON_GetObjectItemCaseSensitive(mount, "options");
    *failed = false;
    if (!cJSON_IsArray(opts) || cJSON_GetArraySize(opts) == 0)
        return nullptr;
    // The count is dropped, so readers of opt have only the NULL terminator to go by.
    int n = 0;
    char **v = textVector(opts, &n);
    *failed = v == nullptr;
    return v;
}

runtimeSpecConfigMounts *initializeRuntimeSpecMounts(const cJSON *tree, bool *failed)
{
    cJSON *array = cJSON_GetObjectItemCaseSensitive(tree, "mounts");
    if (!cJSON_IsArray(array))
        return nullptr;
    int n = cJSON_GetArraySize(array);
    runtimeSpecConfigMounts *m = allocZeroed<runtimeSpecConfigMounts>();
    *failed = m == nullptr;
    if (!m)
        return nullptr;
    m->tree = array;
    // The spare element keeps the size above zero for an empty "mounts" array, where calloc may
    // return NULL and look like a failure, and leaves a zeroed entry at the end.
    m->mount = allocZeroed<runtimeSpecConfigMount>(static_cast<size_t>(n) + 1);
    if (!m->mount) {
        destroyRuntimeSpecMounts(m);
        *failed = true;
        return nullptr;
    }
    const cJSON *item;
    cJSON_ArrayForEach(item, array) {
        // The entry is counted before it is filled, so the destroy call after a failure covers it
        // too; its opt is then NULL. An entry without a source, destination or type stays, with
        // NULL there.
        runtimeSpecConfigMount *e = &m->mount[m->count++];
        e->src = runtimeSpecGetString(item, "source");
        e->dst = runtimeSpecGetString(item, "destination");
        e->type = runtimeSpecGetString(item, "type");
        e->opt = getMountsOption(item, failed);
        if (*failed) {
            destroyRuntimeSpecMounts(m);
            return nullptr;
        }
    }
    return m;
}

/* --- hooks ------------------------------------------------------------------------------------- */

void destroyRuntimeHookNode(runtimeHookNode *node)
{
    if (!node)
        return;
    free(node->args);
    free(node->env);
    free(node);
}

/* One hook entry; NULL without a text "path". *failed tells an allocation failure apart. */
runtimeHookNode *initializeRuntimeHookNode(const cJSON *entry, bool *failed)
{
    *failed = false;
    const char *path = runtimeSpecGetString(entry, "path");
    if (!path)
        return nullptr;
    runtimeHookNode *node = allocZeroed<runtimeHookNode>();
    *failed = node == nullptr;
    if (!node)
        return nullptr;
    node->rtpPath = path;
    const cJSON *args = cJSON_GetObjectItemCaseSensitive(entry, "args");
    const cJSON *env = cJSON_GetObjectItemCaseSensitive(entry, "env");
    // Whichever vector fails, the destroy call frees the other if it was made; env is not tried
    // once args has failed.
    if ((cJSON_IsArray(args) && !(node->args = textVector(args, &node->argsCnt))) ||
        (cJSON_IsArray(env) && !(node->env = textVector(env, &node->envCnt)))) {
        destroyRuntimeHookNode(node);
        *failed = true;
        return nullptr;
    }
    return node;
}

void destroyRuntimeSpecHook(runtimeSpecConfigHook *hook)
{
    if (!hook)
        return;
    for (int i = 0; hook->hookNode && i < hook->nodeCnt; i++)
        destroyRuntimeHookNode(hook->hookNode[i]);
    free(hook->hookNode);
    free(hook);
}

runtimeSpecConfigHook *initializeRuntimeSpecHook(const cJSON *hooks, int kind, bool *failed)
{
    cJSON *array = cJSON_GetObjectItemCaseSensitive(hooks, runtimeHookName[kind]);
    // The type is tested first because cJSON_GetArraySize would count the members of an object as
    // well.
    int n = cJSON_IsArray(array) ? cJSON_GetArraySize(array) : 0;
    if (n == 0)
        return nullptr;
    runtimeSpecConfigHook *hook = allocZeroed<runtimeSpecConfigHook>();
    *failed = hook == nullptr;
    if (!hook)
        return nullptr;
    hook->tree = array;
    hook->hookNode = allocZeroed<runtimeHookNode *>(n);
    if (!hook->hookNode) {
        destroyRuntimeSpecHook(hook);
        *failed = true;
        return nullptr;
    }
    const cJSON *entry;
    cJSON_ArrayForEach(entry, array) {
        // An entry without a path still takes a slot: [{"path": "/a"}, {}] gives nodeCnt 2 and a
        // NULL second node, so users of hookNode must check each one.
        hook->hookNode[hook->nodeCnt++] = initializeRuntimeHookNode(entry, failed);
        if (*failed) {
            destroyRuntimeSpecHook(hook);
            return nullptr;
        }
    }
    return hook;
}

void destroyRuntimeSpecHooks(runtimeSpecConfig *config)
{
    for (int kind = 0; kind < MAX_HOOK; kind++) {
        destroyRuntimeSpecHook(config->hooks[kind]);
        config->hooks[kind] = nullptr;
    }
}

void initializeRuntimeSpecHooks(runtimeSpecConfig *config, bool *failed)
{
    const cJSON *hooks = runtimeSpecGetObject(config->tree, "hooks");
    // Stops at the first failure; the kinds not reached stay NULL from the allocation, which
    // qmcDestroyRuntimeSpec accepts.
    for (int kind = 0; hooks && kind < MAX_HOOK && !*failed; kind++)
        config->hooks[kind] = initializeRuntimeSpecHook(hooks, kind, failed);
}

/* --- root -------------------------------------------------------------------------------------- */

void destroyRuntimeSpecRoot(runtimeSpecConfigRoot *root)
{
    free(root);
}

runtimeSpecConfigRoot *initializeRuntimeSpecRoot(const cJSON *tree, bool *failed)
{
    cJSON *obj = runtimeSpecGetObject(tree, "root");
    const char *path = runtimeSpecGetString(obj, "path");
    if (!path)
        return nullptr;
    runtimeSpecConfigRoot *root = allocZeroed<runtimeSpecConfigRoot>();
    *failed = root == nullptr;
    if (!root)
        return nullptr;
    root->path = path;
    root->ro = runtimeSpecGetBoolean(obj, "readonly");
    root->tree = obj;
    return root;
}

/* --- the whole configuration ------------------------------------------------------------------- */

void qmcDestroyRuntimeSpec(runtimeSpecConfig *config)
{
    if (!config)
        return;
    // Callers destroy on their error paths, so the errno that explains the failure has to outlast
    // the frees.
    QlErrnoKeep keep;
    destroyRuntimeSpecProcess(config->process);
    destroyRuntimeSpecQuilmar(config->quilmar);
    destroyRuntimeSpecAnnotations(config->annotations);
    destroyRuntimeSpecMounts(config->mounts);
    destroyRuntimeSpecHooks(config);
    destroyRuntimeSpecRoot(config->root);
    cJSON_Delete(config->tree);
    free(config);
}

runtimeSpecConfig *qmcInitializeRuntimeSpec(const char *path)
{
    if (!path) {
        errnoSet(EINVAL);
        return nullptr;
    }
    // Tested ahead of the load so that a missing or unreadable file is reported with the reason
    // access gives, such as ENOENT or EACCES.
    if (access(path, R_OK) != 0)
        return nullptr;
    QlCJson tree(cJSON_load_from_file(path));
    if (!tree)
        return nullptr;
    runtimeSpecConfig *config = allocZeroed<runtimeSpecConfig>();
    if (!config)
        return nullptr;
    // From here config owns the tree, and each later failure releases both through
    // qmcDestroyRuntimeSpec; until here tree frees itself.
    config->tree = tree.release();
    config->version = runtimeSpecGetString(config->tree, "ociVersion");
    config->hostName = runtimeSpecGetString(config->tree, "hostname");
    config->process = initializeRuntimeSpecProcess(config->tree);
    config->quilmar = initializeRuntimeSpecQuilmar(config->tree);
    if (!config->process || !config->quilmar) {
        qmcDestroyRuntimeSpec(config);
        return nullptr;
    }
    bool failed = false;
    config->annotations = initializeRuntimeSpecAnnotations(config->tree, &failed);
    // Each step runs only while failed is false: the readers assign *failed outright, so a later
    // success would wipe out an earlier failure.
    if (!failed)
        config->mounts = initializeRuntimeSpecMounts(config->tree, &failed);
    if (!failed)
        initializeRuntimeSpecHooks(config, &failed);
    if (!failed)
        config->root = initializeRuntimeSpecRoot(config->tree, &failed);
    if (failed) {
        qmcDestroyRuntimeSpec(config);
        errnoSet(ENOMEM);
        return nullptr;
    }
    return config;
}

} // extern "C"
