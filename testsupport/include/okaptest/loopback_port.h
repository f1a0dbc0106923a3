// Free TCP ports of 127.0.0.1 for servers that tests start.
#pragma once

namespace okaptest {

// A TCP port of 127.0.0.1 that was free a moment ago (bound with port 0, then released), for a
// server that takes its port on the command line or for a port nobody listens on; -1 on failure.
int freeLoopbackPort();

}  // namespace okaptest
