# Benchmarks of the scripting services: client start-up, asynchronous call round trip and the
# dispatch thread's wait for the interpreter lock while another client's script spins; end to end,
# the service's latency and throughput and clients that come and go.
add_executable(scripting_bench "${CMAKE_CURRENT_SOURCE_DIR}/scripting_bench.cpp")
target_link_libraries(scripting_bench PRIVATE scripting)

# The service end to end with real processes (needs brelt).
if(TARGET brelt)
    add_executable(scripting_service_bench "${CMAKE_CURRENT_SOURCE_DIR}/scripting_service_bench.cpp")
    target_include_directories(scripting_service_bench PRIVATE "${PROJECT_SOURCE_DIR}/tcf/tests")
    target_link_libraries(scripting_service_bench PRIVATE okap_testsupport)
    target_compile_definitions(scripting_service_bench PRIVATE BRELT_PATH="$<TARGET_FILE:brelt>"
        QZCL_PACKAGE_DIR="${PROJECT_SOURCE_DIR}/platform/qzcl")
    add_dependencies(scripting_service_bench brelt)

    add_executable(scripting_clients_bench "${CMAKE_CURRENT_SOURCE_DIR}/scripting_clients_bench.cpp")
    target_include_directories(scripting_clients_bench PRIVATE "${PROJECT_SOURCE_DIR}/tcf/tests")
    target_link_libraries(scripting_clients_bench PRIVATE okap_testsupport)
    target_compile_definitions(scripting_clients_bench PRIVATE BRELT_PATH="$<TARGET_FILE:brelt>"
        QZCL_PACKAGE_DIR="${PROJECT_SOURCE_DIR}/platform/qzcl")
    add_dependencies(scripting_clients_bench brelt)
endif()
