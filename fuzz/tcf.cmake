# Fuzz targets of the TCF framework. The core's targets live in tcf_core.cmake; the wire layer's
# here: input-buffer decoding against a reference decoder, the JSON readers, the traffic-log
# filter parser, the peer URL parser, and message dispatch over an in-memory channel.
include("${CMAKE_CURRENT_LIST_DIR}/tcf_core.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/tcf_svc.cmake")
foreach(target tcf_json tcf_filter tcf_peer_url)
    okap_fuzz_target(${target} SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp" LIBS tcf_framework)
endforeach()
# Inputs beyond the 16 KiB the input buffer starts with make it grow and wrap.
foreach(target tcf_inbuf tcf_dispatch)
    okap_fuzz_target(${target} SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp" LIBS tcf_framework
                     MAX_LEN 65536)
endforeach()
# The input-buffer and dispatch targets share the harness, test service and loop helpers of the
# framework's tests.
foreach(target tcf_inbuf tcf_dispatch)
    target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../tcf/tests"
        "${CMAKE_CURRENT_LIST_DIR}/../testsupport/include")
endforeach()
# The pipe transport's name hand-over, client side, against a fake server on abstract sockets.
okap_fuzz_target(tcf_pipe_handover SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tcf_pipe_handover.cpp" LIBS tcf_framework)
target_include_directories(tcf_pipe_handover PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../tcf/tests"
    "${CMAKE_CURRENT_LIST_DIR}/../testsupport/include")
# The Locator and the proxy between in-memory channels with a fake target agent; outgoing
# connections are replaced at link time, so no socket is opened.
okap_fuzz_target(tcf_locator_proxy SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tcf_locator_proxy.cpp" LIBS tcf_framework
                 MAX_LEN 65536)
target_include_directories(tcf_locator_proxy PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../tcf/tests"
    "${CMAKE_CURRENT_LIST_DIR}/../testsupport/include")
target_link_options(tcf_locator_proxy PRIVATE -Wl,--wrap=connect_to_peer)
