# Benchmarks of the scripting services: client start-up, asynchronous call round trip and the
# dispatch thread's wait for the interpreter lock while another client's script spins; end to end,
# the service's latency and throughput and clients that come and go.
add_executable(scripting_bench "${CMAKE_CURRENT_SOURCE_DIR}/scripting_bench.cpp")
target_link_libraries(scripting_bench PRIVATE scripting)

# The service end to end with real processes (needs brelt): a target brelt and a front with the
# qzcl stand-in, driven through the scripting tests' front client.
function(scripting_service_bench name)
    add_executable(${name} "${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp")
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tcf/tests" "${PROJECT_SOURCE_DIR}/scripting/tests")
    target_link_libraries(${name} PRIVATE okap_testsupport)
    target_compile_definitions(${name} PRIVATE BRELT_PATH="$<TARGET_FILE:brelt>"
        QZCL_PACKAGE_DIR="${PROJECT_SOURCE_DIR}/platform/qzcl")
    add_dependencies(${name} brelt)
endfunction()

if(TARGET brelt)
    scripting_service_bench(scripting_service_bench)
    scripting_service_bench(scripting_clients_bench)
endif()
