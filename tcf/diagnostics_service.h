/* Diagnostics service: echoes of strings, numbers and error objects for testing a connection,
 * empty test and symbol commands, and pairs of virtual streams joined back to back. */
#ifndef TCF_DIAGNOSTICS_SERVICE_H
#define TCF_DIAGNOSTICS_SERVICE_H

#include "protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIAGNOSTICS_SERVICE_NAME "Diagnostics"
#define DIAG_ECHO_BUFFER_SIZE 4096
#define DIAG_TEST_CHUNK 111
/* Largest ring a client may ask createTestStreams for; larger sizes are refused. */
#define DIAG_TEST_STREAM_MAX_SIZE (1 << 20)
/* Most test stream pairs one client may hold (until it disposes their streams or leaves), and
 * most ring bytes all clients' test streams may hold together; past either createTestStreams
 * fails with ERR_BUFFER_OVERFLOW. */
#define DIAG_TEST_PAIRS_MAX 16
#define DIAG_TEST_STREAM_TOTAL_MAX ((uint64_t)256 << 20)

void diagnostics_service_init(ProtocolContext * protocol);

/* Test support: number of test stream pairs still moving bytes, and of streams a client owns. */
int diagnostics_live_pair_count(void);
int diagnostics_owned_stream_count(void);

#ifdef __cplusplus
}
#endif

#endif
