# Benchmarks of the TCF framework. Core: event dispatch rates and number conversion.
add_executable(tcf_core_bench "${CMAKE_CURRENT_SOURCE_DIR}/tcf_core_bench.cpp")
target_link_libraries(tcf_core_bench PRIVATE tcf_framework benchmark::benchmark)
include("${CMAKE_CURRENT_LIST_DIR}/tcf_wire.cmake")
# How long one user's redirects and their clients' departure hold the other clients of a brelt
# (a black-box run against the built program, or one named on its command line).
add_executable(tcf_proxy_stall "${CMAKE_CURRENT_LIST_DIR}/tcf_proxy_stall.cpp")
target_link_libraries(tcf_proxy_stall PRIVATE okap_testsupport Threads::Threads)
target_include_directories(tcf_proxy_stall PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../tcf/tests")
target_compile_definitions(tcf_proxy_stall PRIVATE BRELT_DEFAULT_PATH="$<TARGET_FILE:brelt>")
add_dependencies(tcf_proxy_stall brelt)
