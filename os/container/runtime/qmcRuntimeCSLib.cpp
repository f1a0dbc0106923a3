/* qmcRuntimeCSLib.cpp - the parameter tables that the runtime's clients and its daemon build and
 * read their JSON objects with. */
#include "qmcRuntimeCSLib.h"

#include "qmcInternal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

/* Largest magnitude a JSON number may have to become an int64_t without overflow. */
constexpr double kIntegerLimit = 9223372036854775807.0;

cJSON *stringArray(const char *const *texts, int number)
{
    QlCJson array(cJSON_CreateArray());
    if (!array)
        return nullptr;
    for (int i = 0; i < number; i++) {
        // A NULL text among the first number entries fails the whole array, so positions never
        // shift silently.
        cJSON *item = texts[i] ? cJSON_CreateString(texts[i]) : nullptr;
        // The array owns an item only once it has been added. Until then it must be deleted here;
        // deleting NULL does nothing.
        if (item == nullptr || !cJSON_AddItemToArray(array.get(), item)) {
            cJSON_Delete(item);
            return nullptr;
        }
    }
    return array.release();
}

/* Adds one table entry to obj; OK, or ERROR with the reason set. */
STATUS addParam(cJSON *obj, const qmcParam &p)
{
    cJSON *item = nullptr;
    switch (p.type) {
    case INTEGER:
        // JSON numbers are doubles, so integers are exact only up to 2^53: 9007199254740993 is
        // written as 9007199254740992.
        item = cJSON_CreateNumber(static_cast<double>(p.value.integer));
        break;
    case STRING:
        // Left out rather than written as null, so that a reader using qmcParamObjGet keeps its
        // default for the member.
        if (p.value.string == nullptr)
            return OK;
        item = cJSON_CreateString(p.value.string);
        break;
    case STRING_ARRAY:
        if (p.value.strings == nullptr || p.number <= 0)
            return OK;
        item = stringArray(p.value.strings, p.number);
        break;
    case OBJECT:
        // A reference leaves ownership with the caller: deleting obj does not delete the item,
        // which must therefore outlive obj.
        if (p.name == nullptr || !cJSON_AddItemReferenceToObject(obj, p.name, p.value.object))
            return qlFail(QMC_EINVAL);
        return OK;
    default:
        return qlFail(QMC_EINVAL);
    }
    if (item == nullptr)
        return qlFail(QMC_ENOMEM);
    if (p.name == nullptr || !cJSON_AddItemToObject(obj, p.name, item)) {
        cJSON_Delete(item);
        return qlFail(QMC_EINVAL);
    }
    return OK;
}

/* Reads one member into p; a new vector is returned through *allocated. */
STATUS getParam(const cJSON *member, qmcParam *p, const char ***allocated)
{
    switch (p->type) {
    case INTEGER:
        // As a double the limit rounds up to 2^63, which no longer fits an int64_t, so equality is
        // refused too. The cast below drops any fraction: 2.7 becomes 2.
        if (!cJSON_IsNumber(member) || member->valuedouble >= kIntegerLimit || member->valuedouble <= -kIntegerLimit)
            return qlFail(QMC_EINVAL);
        p->value.integer = static_cast<int64_t>(member->valuedouble);
        return OK;
    case STRING:
        if (!cJSON_IsString(member))
            return qlFail(QMC_EINVAL);
        p->value.string = member->valuestring;
        return OK;
    case OBJECT:
        // The cast removes const only to fit the union; the item still belongs to the object being
        // read.
        p->value.object = const_cast<cJSON *>(member);
        return OK;
    case STRING_ARRAY:
        break;
    default:
        return qlFail(QMC_EINVAL);
    }
    if (!cJSON_IsArray(member))
        return qlFail(QMC_EINVAL);
    int n = cJSON_GetArraySize(member);
    if (n == 0)
        return OK;
    // One extra zeroed slot supplies the terminator: two texts take three slots.
    auto **vec = static_cast<const char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    if (vec == nullptr)
        return qlFail(QMC_ENOMEM);
    int i = 0;
    // Follows the sibling links, since fetching by index would walk the list from its start for
    // each element.
    for (const cJSON *e = member->child; e != nullptr; e = e->next) {
        if (!cJSON_IsString(e)) {
            free(vec);
            return qlFail(QMC_EINVAL);
        }
        vec[i++] = e->valuestring;
    }
    // The entry changes only after all elements have passed, so a bad element cannot leave it
    // pointing at a freed vector.
    p->value.strings = vec;
    p->number = n;
    *allocated = vec;
    return OK;
}

} // namespace

extern "C" {

cJSON *qmcParamObjInit(const qmcParam *params, unsigned int count)
{
    QlCJson obj(cJSON_CreateObject());
    if (!obj) {
        errnoSet(QMC_ENOMEM);
        return nullptr;
    }
    for (unsigned int i = 0; params != nullptr && i < count; i++) {
        // The object built so far is deleted on return, and addParam has already set the reason.
        if (addParam(obj.get(), params[i]) != OK)
            return nullptr;
    }
    return obj.release();
}

STATUS qmcParamObjGet(const cJSON *obj, qmcParam *params, unsigned int count)
{
    if (obj == nullptr || params == nullptr || count == 0 || !cJSON_IsObject(obj))
        return qlFail(QMC_EINVAL);
    // Entries are overwritten in place as they are read, so the originals are kept for undoing a
    // partial read.
    std::vector<qmcParam> saved(params, params + count);
    std::vector<const char **> allocated;
    for (unsigned int i = 0; i < count; i++) {
        const cJSON *member = params[i].name ? cJSON_GetObjectItemCaseSensitive(obj, params[i].name) : nullptr;
        if (member == nullptr)
            continue;
        const char **vec = nullptr;
        if (getParam(member, &params[i], &vec) != OK) {
            // Freeing may change the error number, so getParam's reason is held until the return.
            QlErrnoKeep keep;
            // If the third entry has the wrong type, vectors made for the first two are freed
            // here, then all entries get their old values back. Only vectors made by this call are
            // in the list, never the caller's.
            for (const char **v : allocated)
                free(v);
            std::copy(saved.begin(), saved.end(), params);
            return ERROR;
        }
        if (vec != nullptr)
            allocated.push_back(vec);
    }
    return OK;
}

void qmcParamFree(qmcParam *params, unsigned int count)
{
    for (unsigned int i = 0; params != nullptr && i < count; i++) {
        if (params[i].type == STRING_ARRAY) {
            free(params[i].value.strings);
            // Clearing the pointer makes a second call on the same table harmless, as free(NULL)
            // does nothing.
            params[i].value.strings = nullptr;
            params[i].number = 0;
        }
    }
}

qmcData qmcParamValueGetByName(const qmcParam *params, unsigned int count, const char *name)
{
    qmcData none{};
    if (params == nullptr || name == nullptr)
        return none;
    size_t n = strlen(name);
    for (unsigned int i = 0; i < count; i++) {
        // Compares only as many characters as name has, so table order decides between entries
        // sharing a beginning: "ns" finds an earlier "nsId".
        if (params[i].name != nullptr && strncmp(params[i].name, name, n) == 0)
            return params[i].value;
    }
    return none;
}

cJSON *qmcConfigToArray(char *const *vector)
{
    int n = 0;
    // Counting stops at the first NULL, so stringArray is never handed a missing text from here.
    while (vector != nullptr && vector[n] != nullptr)
        n++;
    return stringArray(vector, n);
}

STATUS qmcJsonCopy(const cJSON *src, const char *srcName, cJSON *dst, const char *dstName)
{
    if (dst == nullptr || dstName == nullptr)
        return qlFail(QMC_EINVAL);
    const cJSON *member = (src != nullptr && srcName != nullptr) ? cJSON_GetObjectItemCaseSensitive(src, srcName)
                                                                 : nullptr;
    // The 1 asks for a recursive copy, so dst shares nothing with src and either can be deleted
    // first.
    cJSON *copy = member ? cJSON_Duplicate(member, 1) : cJSON_CreateString("");
    if (copy == nullptr)
        return qlFail(QMC_ENOMEM);
    if (!cJSON_AddItemToObject(dst, dstName, copy)) {
        cJSON_Delete(copy);
        return qlFail(QMC_ENOMEM);
    }
    return OK;
}

} // extern "C"
