/* What brelt calls of the scripting services: their registration at start-up. */
#ifndef SCRIPTING_SCRIPTING_H
#define SCRIPTING_SCRIPTING_H

#include "channel.h"
#include "protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the scripting services on the server's protocol. */
void scripting_register_services(ProtocolContext * protocol, BroadcastGroup * group);

#ifdef __cplusplus
}
#endif

#endif
