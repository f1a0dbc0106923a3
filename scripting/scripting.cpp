/* Registration of the scripting services at start-up. */
#include "scripting.h"

#include "python_interp.h"

void scripting_register_services(ProtocolContext *, BroadcastGroup *) {
    init_python_locks();
}
