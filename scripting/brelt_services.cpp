/* Built into brelt only: adds the scripting services to the services registered at start-up. */
#include "framework.h"
#include "scripting.h"

namespace {

struct ScriptingRegistration {
    ScriptingRegistration() { add_service_init(scripting_register_services); }
};

ScriptingRegistration registration;

} // namespace
