# Container manager: parsers of outside input (response headers, challenges, token answers, image
# references, downloaded manifests and manifest lists).
foreach(target manager_http_header manager_challenge manager_ecr_token manager_manifest)
    okap_fuzz_target(${target} SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp" LIBS qmc_manager_internal)
endforeach()
# The pull's transfer calls go to a fake registry in the harness that serves the input's documents.
target_link_options(manager_manifest PRIVATE -Wl,--wrap=qmcMgrCurlGet -Wl,--wrap=qmcMgrCurlHead)

# Queries with their authentication (probe, challenge, token URL and answer) against a scripted
# registry in the harness.
okap_fuzz_target(manager_registry SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/manager_registry.cpp"
                 LIBS qmc_manager_internal)
target_link_options(manager_registry PRIVATE -Wl,--wrap=qmcMgrCurlGet -Wl,--wrap=qmcMgrCurlHead)
