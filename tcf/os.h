/* OS layer: process start-up, socket calls that report failures as framework error codes
 * (errno = 0x30000 + the socket-layer number, translated from the Linux errno through one table),
 * sleeping, positioned reads, opening files by UTF-8 path, the OS and user names a server
 * advertises, thread names, and the text helpers whose exact behaviour others rely on: number
 * parsing and formatting for JSON, and a bounded string copy. Failures return -1 (or NULL) with
 * the error code in errno. */
#ifndef TCF_OS_H
#define TCF_OS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Socket-layer error numbers that others test for (0x30000 is added in the code space). */
#define OS_WSAEINTR        10004
#define OS_WSAEBADF        10009
#define OS_WSAEACCES       10013
#define OS_WSAEFAULT       10014
#define OS_WSAEINVAL       10022
#define OS_WSAEMFILE       10024
#define OS_WSAEWOULDBLOCK  10035
#define OS_WSAEINPROGRESS  10036
#define OS_WSAEALREADY     10037
#define OS_WSAENOTSOCK     10038
#define OS_WSAEDESTADDRREQ 10039
#define OS_WSAEMSGSIZE     10040
#define OS_WSAEPROTOTYPE   10041
#define OS_WSAENOPROTOOPT  10042
#define OS_WSAEPROTONOSUPPORT 10043
#define OS_WSAEOPNOTSUPP   10045
#define OS_WSAEAFNOSUPPORT 10047
#define OS_WSAEADDRINUSE   10048
#define OS_WSAEADDRNOTAVAIL 10049
#define OS_WSAENETDOWN     10050
#define OS_WSAENETUNREACH  10051
#define OS_WSAENETRESET    10052
#define OS_WSAECONNABORTED 10053
#define OS_WSAECONNRESET   10054
#define OS_WSAENOBUFS      10055
#define OS_WSAEISCONN      10056
#define OS_WSAENOTCONN     10057
#define OS_WSAESHUTDOWN    10058
#define OS_WSAETIMEDOUT    10060
#define OS_WSAECONNREFUSED 10061
#define OS_WSAEHOSTUNREACH 10065
/* Win32 error for text that is not valid UTF-8. */
#define OS_ERROR_NO_UNICODE_TRANSLATION 1113

/* Locale from the environment, SIGPIPE ignored, default thread attribute cleared. */
void init_os_layer(void);

/* Socket-layer number for a Linux errno, or 0 when the table has none. */
int os_socket_error_number(int linux_errno);
/* errno = the framework code for a failed socket call's Linux errno (0x30000 + socket number
 * when the table has one, else the plain errno); returns it. */
int os_set_socket_error(int linux_errno);

int os_socket(int family, int type, int protocol);
int os_connect(int sock, const struct sockaddr * addr, socklen_t len);
int os_accept(int sock, struct sockaddr * addr, socklen_t * len);
int os_bind(int sock, const struct sockaddr * addr, socklen_t len);
int os_listen(int sock, int backlog);
/* recv/send never raise SIGPIPE. */
int os_recv(int sock, void * buf, size_t size, int flags);
int os_send(int sock, const void * buf, size_t size, int flags);
int os_setsockopt(int sock, int level, int option, const void * value, socklen_t len);
int os_getsockopt(int sock, int level, int option, void * value, socklen_t * len);
int os_getsockname(int sock, struct sockaddr * addr, socklen_t * len);
int os_shutdown(int sock, int how);
int os_closesocket(int sock);

/* Sleeps microseconds / 1000 milliseconds; below 1000 microseconds it only yields. */
void os_usleep(unsigned usec);

/* Nonzero when the text is valid UTF-8. */
int os_utf8_valid(const char * text);
/* Opens a UTF-8 path (close-on-exec); invalid UTF-8 gives -1 with errno 0x30000 + 1113. */
int os_open(const char * path, int flags, int mode);
/* Reads at the offset without moving the file position. */
ssize_t os_pread(int fd, void * buf, size_t size, int64_t offset);

/* "Linux %d.%d" from the kernel release. Shared buffer, dispatch thread. */
const char * get_os_name(void);
/* The effective user's account name, cached; NULL with errno set when it cannot be found. */
const char * get_user_name(void);
/* New time-based UUID, 36 lower-case characters; valid until the next call. */
const char * create_uuid_string(void);
/* Names the calling thread (cut to the 15 characters the kernel keeps); 0 or an error code. */
int set_thread_name(const char * name);

/* Copies at most size - 1 characters, always terminates when size >= 1; returns strlen(src). */
size_t copy_string_bounded(char * dst, const char * src, size_t size);

/* Decimal text to double, correctly rounded: optional white space and sign, digits, optional
 * fraction and exponent ("E" is consumed even without digits). *end receives the position after
 * the last character used. */
double parse_double(const char * text, char ** end);
/* Finite double to text in scratch memory: digits then optional "E" exponent ("5E-1"); the text
 * always reads back to the same double. */
char * format_double(double x);
/* The same into a caller buffer of at least 32 bytes; returns the length. */
size_t format_double_buf(double x, char * buf);

#ifdef __cplusplus
}
#endif

#endif
