/* Asynchronous requests and worker threads. A requester fills an AsyncReq it owns and hands it
 * to async_req_post; an "Async Worker" thread performs the one blocking call and posts the
 * request's done function back to the dispatch thread. Workers start on demand and at most 32
 * stay idle; one is held for good by the 50 ms tick that feeds the event loop's coarse tick. Socket
 * receives and sends take no worker: the dispatch thread performs them once the socket is ready. */
#ifndef TCF_ASYNCREQ_H
#define TCF_ASYNCREQ_H

#include <netdb.h>
#include <stdint.h>
#include <sys/socket.h>

#include "events.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AsyncReqTick        (-1)
#define AsyncReqRead        0   /* read(fd) */
#define AsyncReqWrite       1   /* write(fd) */
#define AsyncReqRecv        4   /* os_recv */
#define AsyncReqSend        5   /* os_send */
#define AsyncReqAccept      8   /* os_accept */
#define AsyncReqConnect     9   /* os_connect */
#define AsyncReqConnectPipe 10  /* wait for a client on a listening local socket */
#define AsyncReqGetAddrInfo 30  /* getaddrinfo: name resolution may wait on the network */

#define ASYNC_MAX_IDLE_WORKERS 32
/* Error of a request whose type is not performed. */
#define ASYNC_ERR_BAD_TYPE 40

typedef struct AsyncReq {
    EventCallback done;  /* run on the dispatch thread with the request as argument */
    void * client_data;
    int type;
    union {
        struct { int fd; void * buf; int size; int64_t rval; } fio;             /* Read, Write */
        struct { int sock; void * buf; int size; int flags; int rval; } sio;    /* Recv, Send */
        struct { int sock; struct sockaddr * addr; int addrlen; int rval; } acc; /* Accept */
        struct { int sock; const struct sockaddr * addr; int addrlen; int rval; } con; /* Connect */
        /* ConnectPipe: accepts one client on the listening handle; conn is the accepted
         * descriptor (-1 on failure), rval nonzero on success. */
        struct { int handle; int conn; int rval; } pipe;
        /* GetAddrInfo: rval is the resolver's result (0 or an EAI_ code), sys_errno the errno it
         * left (meaningful for EAI_SYSTEM); list, on success, is freed by the requester. */
        struct {
            const char * host;
            const char * port;
            const struct addrinfo * hints;
            struct addrinfo * list;
            int rval;
            int sys_errno;
        } gai;
    } u;
    int error; /* 0 on success, else the error code of the failed call */
} AsyncReq;

/* Creates the pool's mutex and posts the event that starts the tick request. */
void async_req_init(void);
/* Any thread. The request must stay untouched until its done function has run. */
void async_req_post(AsyncReq * req);

/* Pool figures, for tests. */
typedef struct AsyncPoolStats {
    int running; /* workers alive (the tick worker included) */
    int idle;
} AsyncPoolStats;
void async_req_get_stats(AsyncPoolStats * stats);

#ifdef __cplusplus
}
#endif

#endif
