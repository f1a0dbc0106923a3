# Fuzz target of the server's services: Diagnostics and Streams commands over an in-memory
# channel.
okap_fuzz_target(tcf_services SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tcf_services.cpp" LIBS tcf_framework
                 MAX_LEN 65536)
target_include_directories(tcf_services PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../tcf/tests"
    "${CMAKE_CURRENT_LIST_DIR}/../testsupport/include")
