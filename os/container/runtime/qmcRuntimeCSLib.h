/* qmcRuntimeCSLib.h - the parameter tables with which the runtime's clients and its daemon build
 * and read the JSON objects of requests and replies. The tables of each object, the reply's writer
 * and reader, and the frames that carry them are qmcProtocol.h's.
 */
#ifndef QMC_RUNTIME_CSLIB_H
#define QMC_RUNTIME_CSLIB_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <cjson/cJSON.h>

#include "qmcRuntime.h"

#include "quilmar.h"
#ifdef __cplusplus
extern "C" {
#endif

/* ---- Parameter tables ------------------------------------------------------------------------- */

typedef enum { INTEGER = 0, STRING = 1, STRING_ARRAY = 2, OBJECT = 3 } paramType;

/* One parameter's value; which member counts is given by the entry's type. */
typedef union qmcData {
    int64_t integer;
    const char *string;
    const char **strings; /* STRING_ARRAY: a vector of `number` texts (NULL-terminated when read) */
    cJSON *object;
} qmcData;

/* One named member of a request or reply object. In a table passed to qmcParamObjGet, value is the
 * default kept when the member is missing. */
typedef struct qmcParam {
    paramType type;
    const char *name;
    qmcData value;
    int number; /* element count of a STRING_ARRAY */
} qmcParam;

/* Builds an object with one member per table entry, in table order (a NULL table gives {}). A NULL
 * text or an empty or NULL vector adds nothing; an OBJECT is added as a reference to the caller's
 * item. NULL with 12 (something could not be made, or a NULL text among a vector's first `number`)
 * or 22 (a member could not be added). */
cJSON *qmcParamObjInit(const qmcParam *params, unsigned int count);

/* Fills the table from the object's members; a missing member (or an empty array) keeps its entry.
 * Texts and OBJECT items are borrowed from the object; a STRING_ARRAY gets a new NULL-terminated
 * vector (free it with qmcParamFree). A member of the wrong type fails with 22, an allocation with 12;
 * on failure the table is left as it was passed. NULL object or table, count 0, or an object that is
 * not a JSON object: 22. */
STATUS qmcParamObjGet(const cJSON *obj, qmcParam *params, unsigned int count);

/* Frees the vectors qmcParamObjGet allocated; defaults the caller supplied must not be vectors of
 * its own (pass tables whose STRING_ARRAY defaults are NULL). */
void qmcParamFree(qmcParam *params, unsigned int count);

/* The value of the first entry whose name begins with name; a zero value when there is none or an
 * argument is NULL. */
qmcData qmcParamValueGetByName(const qmcParam *params, unsigned int count, const char *name);

/* A new array of one text per entry of the NULL-terminated vector (none for NULL); NULL when it
 * cannot be made. */
cJSON *qmcConfigToArray(char *const *vector);

/* Adds to dst, under dstName, a deep copy of src's member srcName, or the empty text when src is NULL
 * or has no such member. ERROR with 22 for a NULL dst or name, 12 when the copy cannot be made. */
STATUS qmcJsonCopy(const cJSON *src, const char *srcName, cJSON *dst, const char *dstName);

#ifdef __cplusplus
}
#endif

#endif /* QMC_RUNTIME_CSLIB_H */
