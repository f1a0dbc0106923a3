/* Error codes and error reports. One integer code space: 0 success; fixed framework codes
 * 0x20001-0x2001D; message slots 0x20064-0x200C7 (a ring of 100 that attach a text, a resolver
 * error or a received report to a base code); 0x30000 + w for Win32-style codes (socket errors
 * keep their socket-layer numbers); anything else is a C runtime errno value. */
#ifndef TCF_ERRORS_H
#define TCF_ERRORS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ERR_UNSPECIFIED          0x20001
#define ERR_JSON_SYNTAX          0x20002
#define ERR_PROTOCOL_FORMAT      0x20003
#define ERR_BUFFER_OVERFLOW      0x20004
#define ERR_CHANNEL_CLOSED       0x20005
#define ERR_COMMAND_CANCELED     0x20006
#define ERR_UNKNOWN_PEER         0x20007
#define ERR_INVALID_BASE64       0x20008
#define ERR_END_OF_FILE          0x20009
#define ERR_ALREADY_STOPPED      0x2000A
#define ERR_ALREADY_EXITED       0x2000B
#define ERR_ALREADY_RUNNING      0x2000C
#define ERR_ALREADY_ATTACHED     0x2000D
#define ERR_CONTEXT_RUNNING      0x2000E
#define ERR_INVALID_DATA_SIZE    0x2000F
#define ERR_INVALID_CONTEXT      0x20010
#define ERR_INVALID_ADDRESS      0x20011
#define ERR_INVALID_EXPRESSION   0x20012
#define ERR_FORMAT_UNSUPPORTED   0x20013
#define ERR_INVALID_NUMBER       0x20014
#define ERR_DWARF                0x20015
#define ERR_SYMBOL_NOT_FOUND     0x20016
#define ERR_UNSUPPORTED_COMMAND  0x20017
#define ERR_INVALID_DATA_TYPE    0x20018
#define ERR_COMMAND_UNKNOWN      0x20019
#define ERR_INVALID_TRANSPORT    0x2001A
#define ERR_DATA_CACHE_STATE     0x2001B
#define ERR_CONTEXT_INACTIVE     0x2001C
#define ERR_CONTAINER_ADDRESS    0x2001D

#define ERR_FIXED_FIRST          0x20001
#define ERR_FIXED_LAST           0x2001D
#define ERR_REPORT_BASE          0x20000 /* an ErrorReport's code is the error code minus this */
#define ERR_SLOT_FIRST           0x20064
#define ERR_SLOT_COUNT           100
#define ERR_WIN32_BASE           0x30000 /* 0x30000 + w: Win32-style code w below 0x10000 */

/* Message slot kinds. */
#define ERR_SLOT_GAI     2
#define ERR_SLOT_MESSAGE 3
#define ERR_SLOT_REPORT  4

/* One extra property of a report: a name and a JSON value text. */
typedef struct ErrorReportItem {
    char * name;
    char * value;
    struct ErrorReportItem * next;
} ErrorReportItem;

/* A structured error, reference-counted. */
typedef struct ErrorReport {
    int code;            /* error code minus 0x20000 */
    char * format;       /* message text; {n,...} placeholders refer to params */
    char ** params;      /* JSON value texts */
    int param_count;
    int param_capacity;  /* grows by 4 */
    uint64_t time;       /* milliseconds since 1970 when made, 0 when unknown */
    ErrorReportItem * props; /* newest first */
    int runtime_errno;   /* the runtime errno the report stands for, else 0 */
    int refcount;
} ErrorReport;

/* Slots and codes (slot-making calls belong on the dispatch thread). */
int set_errno_msg(int code, const char * msg);
int set_errno_fmt(int code, const char * fmt, ...) __attribute__((format(printf, 2, 3)));
int set_gai_error(int gai_error);
int set_errno_from_report(ErrorReport * report);
int error_base_code(int code);
int set_win32_error(unsigned long w);
/* NTSTATUS-style codes have no source on this platform: a message slot on 0x20001 with the text
 * "NTSTATUS 0x%08x". */
int set_nt_status_error(unsigned long status);
/* Takes the next slot of the ring (errno becomes its code) and returns the slot's code. */
int alloc_message_slot(int kind);

/* Texts. The returned text is static or lives in a shared buffer valid until the next text is
 * rendered; slot and Win32 texts need the dispatch thread. */
const char * errno_to_str(int code);
/* Resolver error text; for EAI_SYSTEM the text of the errno the resolver left (a slot made by
 * set_gai_error keeps that errno). */
const char * gai_error_text(int gai_error);

/* Reports. */
ErrorReport * error_report_new(void);
ErrorReport * error_report_get(int code);
void error_report_release(ErrorReport * report);
void error_report_add_int_prop(ErrorReport * report, const char * name, int64_t value);
void error_report_add_str_prop(ErrorReport * report, const char * name, const char * value);
/* Appends one parameter (a JSON value text, copied). */
void error_report_add_param(ErrorReport * report, const char * json_value);

/* Fatal exit: for a nonzero code logs (and prints) "Fatal error %d: %s" and "  Exiting agent..."
 * and exits with status 1. */
void fatal_if_error(int code);

/* Exit status for an error code: its low byte, or 1 when that byte is 0. */
int error_exit_status(int code);

/* Nonzero for a message-slot code. */
int is_message_slot_code(int code);

#ifdef __cplusplus
}
#endif

#endif
