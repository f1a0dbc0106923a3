/* Socket receives without a worker thread: the dispatch thread watches the socket in the set it
 * waits in when idle (events.h) and performs the receive itself once the socket is readable,
 * posting the completion as a worker would. A receive whose data is already there when it is
 * posted completes at once. */
#ifndef TCF_SOCKET_RECEIVE_H
#define TCF_SOCKET_RECEIVE_H

#include "asyncreq.h"

/* Any thread; a receive posted elsewhere is handed to the dispatch thread first. */
void socket_receive_post(AsyncReq * req);

#endif
