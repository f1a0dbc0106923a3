# Writes the header that holds the source revision `brelt -v` prints. Run at every build (not only at
# configure time) so a commit after configuring still shows; the header is rewritten only when the
# revision changes, so an unchanged tree recompiles nothing.
# Inputs: SOURCE_DIR (the checkout), OUTPUT (the header to write).
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
    set(revision "0000000000000000000000000000000000000000") # a source tree without git
endif()
set(text "// Written by the build; the revision of the source tree brelt was built from.\n#define BRELT_SOURCE_REVISION \"${revision}\"\n")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
    file(WRITE "${OUTPUT}" "${text}")
endif()
