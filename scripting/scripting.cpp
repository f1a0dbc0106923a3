/* Registration of the scripting services at start-up. */
#include "scripting.h"

#include "qzcl_script_service.h"

void scripting_register_services(ProtocolContext * protocol, BroadcastGroup *) {
    init_qzcl_script_service(protocol);
}
