# Benchmarks of the TCF framework. Core: event dispatch rates and number conversion.
add_executable(tcf_core_bench "${CMAKE_CURRENT_SOURCE_DIR}/tcf_core_bench.cpp")
target_link_libraries(tcf_core_bench PRIVATE tcf_framework benchmark::benchmark)
include("${CMAKE_CURRENT_LIST_DIR}/tcf_wire.cmake")
