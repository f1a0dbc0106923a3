/* The script's standard streams: two virtual streams per client that carry the script's
 * standard input from the client to the qzcl package and its output back. Dispatch thread. */
#ifndef SCRIPTING_SCRIPT_STREAMS_H
#define SCRIPTING_SCRIPT_STREAMS_H

#include "client_info.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SCRIPT_STREAM_TYPE "ZEDIRavuro"
#define SCRIPT_STREAM_BUFFER 50000
/* Most bytes handed to the package in one set_input_data call. */
#define SCRIPT_INPUT_CHUNK 128
#define STDIN_ID_KEY "StdInID"
#define STDOUT_ID_KEY "StdOutID"
#define STDERR_ID_KEY "StdErrID"

/* Creates the input and output streams, keeps their ids in the client and makes the client's
 * output notices fill the output stream. */
void script_streams_create(ClientInfo * client);
/* Releases the client's streams and forgets their ids; no notice reaches them afterwards. */
void script_streams_release(ClientInfo * client);

#ifdef __cplusplus
}
#endif

#endif
