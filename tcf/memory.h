/* Memory: heap functions that never return NULL (running out of memory ends the process), and
 * the scratch arena, dispatch-thread memory that is released together by a reset event after the
 * current event handler returns. */
#ifndef TCF_MEMORY_H
#define TCF_MEMORY_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Heap (any thread). A size of 0 is taken as 1. */
void * loc_alloc(size_t size);
void * loc_alloc_zero(size_t size);
void * loc_realloc(void * ptr, size_t size);
void loc_free(const void * ptr);
char * loc_strdup(const char * text);
/* Copy of the first n characters: n + 1 bytes, zero-padded, always terminated. */
char * loc_strndup(const char * text, size_t n);
/* New heap text; a text longer than 8191 characters is cut to its first 8191. */
char * loc_vformat(const char * fmt, va_list ap) __attribute__((format(printf, 1, 0)));
char * loc_format(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

/* Scratch arena (dispatch thread only): valid until the next scratch reset, which runs as an
 * event posted by the first allocation after the previous reset. Sizes above
 * SCRATCH_MAX_ALLOC throw ERR_BUFFER_OVERFLOW (they can come from the wire). */
#define SCRATCH_MAX_ALLOC ((size_t)256 << 20)
void * scratch_alloc(size_t size);
void * scratch_alloc_zero(size_t size);
void * scratch_realloc(void * ptr, size_t size);
char * scratch_strdup(const char * text);

/* Arena figures, for tests and benchmarks. */
typedef struct ScratchStats {
    size_t block_size;    /* size of the current block, 0 when none */
    size_t used;          /* bytes used in the current block (16-byte header included) */
    size_t peak;          /* decaying high-water mark of one cycle */
    size_t retired_total; /* used bytes of blocks retired in this cycle */
    int retired_blocks;
    int reset_scheduled;
    const void * block;   /* start of the current block */
} ScratchStats;
void scratch_get_stats(ScratchStats * stats);

#ifdef __cplusplus
}
#endif

#endif
