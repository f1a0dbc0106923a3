/* Socket sends without a worker thread: a send is tried at once, without waiting; one that would
 * block waits for the socket to become writable in the set the dispatch thread waits in when idle
 * (events.h), and the dispatch thread performs it then, posting the completion as a worker would.
 * A peer that does not read therefore holds no thread. */
#ifndef TCF_SOCKET_SEND_H
#define TCF_SOCKET_SEND_H

#include "asyncreq.h"

/* Any thread; a send posted elsewhere is handed to the dispatch thread first. */
void socket_send_post(AsyncReq * req);

#endif
