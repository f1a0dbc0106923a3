# Benchmarks of the container manager: header and challenge parsing, the signed cloud token request,
# and one manager GET beside a reused libcurl handle on the same loopback server.
add_executable(manager_net_bench "${CMAKE_CURRENT_LIST_DIR}/manager_net_bench.cpp")
target_link_libraries(manager_net_bench PRIVATE qmc_manager_internal benchmark::benchmark)
