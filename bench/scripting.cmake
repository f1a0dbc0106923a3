# Benchmarks of the scripting services: client start-up, asynchronous call round trip and the
# dispatch thread's wait for the interpreter lock while another client's script spins.
add_executable(scripting_bench "${CMAKE_CURRENT_SOURCE_DIR}/scripting_bench.cpp")
target_link_libraries(scripting_bench PRIVATE scripting)
