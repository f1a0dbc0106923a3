/* JSON on streams, without a tree. Writers put each value straight onto an OutputStream through
 * its fast path; readers consume exactly one value from an InputStream and throw (exception
 * traps) ERR_JSON_SYNTAX, ERR_PROTOCOL_FORMAT, ERR_BUFFER_OVERFLOW or ERR_INVALID_BASE64 on
 * malformed input. Readers that return text, lists or byte arrays return heap blocks freed with
 * loc_free; NULL stands for a JSON null. Byte arrays travel raw ("(N)" then N bytes) to peers
 * that accept raw blocks, else as base64 strings. Dispatch thread only (shared value buffer). */
#ifndef TCF_JSON_H
#define TCF_JSON_H

#include <stddef.h>
#include <stdint.h>

#include "streams.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest value the readers assemble in memory (strings, byte arrays, value texts, raw arrays);
 * more throws ERR_BUFFER_OVERFLOW. */
#define JSON_MAX_VALUE_SIZE ((size_t)16 << 20)
/* Most elements accepted in a string list and most params in a received error object. */
#define JSON_MAX_LIST_ITEMS 65536
#define JSON_MAX_ERROR_PARAMS 1024

/* Nonzero for the bytes a JSON string must escape: 0x00-0x1F, '"', '\\', 0x7F. */
extern const unsigned char json_escape_table[256];

/* ---- writer ---- */
void json_write_uint32(OutputStream * out, uint32_t n);
void json_write_uint64(OutputStream * out, uint64_t n);
void json_write_int32(OutputStream * out, int32_t n);
void json_write_int64(OutputStream * out, int64_t n);
void json_write_double(OutputStream * out, double n);
void json_write_bool(OutputStream * out, int b);
void json_write_string(OutputStream * out, const char * text);
void json_write_string_len(OutputStream * out, const char * bytes, size_t length);
void json_write_escape(OutputStream * out, int byte);

typedef struct JsonBinaryWriter {
    OutputStream * out;
    int base64;
    uint64_t size;
    uint64_t done;
    uint64_t carry_count;
    unsigned char carry[3];
} JsonBinaryWriter;

void json_binary_writer_begin(JsonBinaryWriter * w, OutputStream * out, uint64_t size);
void json_binary_writer_write(JsonBinaryWriter * w, const void * bytes, size_t n);
void json_binary_writer_end(JsonBinaryWriter * w);
void json_write_binary(OutputStream * out, const void * bytes, size_t size);
size_t base64_encode_to_stream(OutputStream * out, const void * bytes, size_t n);

void json_write_error_object(OutputStream * out, int code);
/* The error object when code != 0, then the 0 that ends the argument. */
void write_error_field(OutputStream * out, int code);

/* ---- reader ---- */
int json_peek_char(InputStream * in);
void json_expect_char(InputStream * in, int ch);
void json_require_char(int got, int expected);

int32_t json_read_int32(InputStream * in);
uint32_t json_read_uint32(InputStream * in);
int64_t json_read_int64(InputStream * in);
uint64_t json_read_uint64(InputStream * in);
double json_read_double(InputStream * in);
int json_read_bool(InputStream * in);
/* -1 for null (buf gets ""), else the full decoded length (may exceed size - 1: text was cut). */
int json_read_string_buf(InputStream * in, char * buf, size_t size);
char * json_read_string_alloc(InputStream * in);

typedef void (*JsonFieldCallback)(InputStream * in, const char * name, void * arg);
typedef void (*JsonElementCallback)(InputStream * in, void * arg);
/* 0 for null, 1 for an object / array. */
int json_read_object_fields(InputStream * in, JsonFieldCallback fn, void * arg);
int json_read_array(InputStream * in, JsonElementCallback fn, void * arg);
/* One heap block: count pointers, a NULL, then the texts; NULL (count 0) for null. */
char ** json_read_string_list(InputStream * in, int * count);

typedef struct JsonBinaryReader {
    InputStream * in;
    int base64;
    uint64_t size;
    uint64_t done;
    uint64_t carry_count;
    unsigned char carry[3];
} JsonBinaryReader;

void json_binary_reader_begin(JsonBinaryReader * r, InputStream * in);
size_t json_binary_reader_read(JsonBinaryReader * r, void * buf, size_t n);
void json_binary_reader_end(JsonBinaryReader * r);
void * json_read_binary_alloc(InputStream * in, size_t * size);
size_t base64_decode_from_stream(InputStream * in, void * buf, size_t n);

/* A compact copy of one value of any kind (raw arrays come out as base64 strings). */
char * json_read_value_text(InputStream * in);
void json_skip_value(InputStream * in);

int json_read_error_object(InputStream * in);
/* Empty argument: 0; else the error object; then the argument's terminating 0. */
int read_error_field(InputStream * in);

/* Value buffer figures, for tests: capacity 0 when released. */
size_t json_value_buffer_capacity(void);

#ifdef __cplusplus
}
#endif

#endif
