# The runtime daemon's request rates beside their baselines (run through bench/runtime_daemon.sh,
# which gives it the private IPC and mount namespace it needs).
add_executable(runtime_daemon_bench "${CMAKE_CURRENT_LIST_DIR}/runtime_daemon_bench.cpp")
target_link_libraries(runtime_daemon_bench PRIVATE qmc_runtime_internal okap_testsupport rt)
