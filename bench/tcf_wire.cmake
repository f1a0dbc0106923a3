# Benchmarks of the TCF wire layer: JSON reading and writing beside jansson and cJSON on the same
# documents, framing decode, and round trips of an echo command over loopback TCP beside a raw C
# TCP ping-pong in the same run (tcf_wire_rtt prints both and their ratio).
find_package(PkgConfig REQUIRED)
pkg_check_modules(WIRE_BENCH_JSON REQUIRED IMPORTED_TARGET libcjson jansson)
add_executable(tcf_wire_bench "${CMAKE_CURRENT_LIST_DIR}/tcf_wire_bench.cpp")
target_link_libraries(tcf_wire_bench PRIVATE tcf_framework benchmark::benchmark PkgConfig::WIRE_BENCH_JSON)
add_executable(tcf_wire_rtt "${CMAKE_CURRENT_LIST_DIR}/tcf_wire_rtt.cpp")
target_link_libraries(tcf_wire_rtt PRIVATE tcf_framework okap_testsupport)
# The echo service is the one the framework's tests use.
target_include_directories(tcf_wire_rtt PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../tcf/tests")
