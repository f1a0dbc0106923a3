# Container runtime: the parsers of image layers (the gzip reader and the tar extractor).
okap_fuzz_target(runtime_gzip SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/runtime_gzip.cpp"
                 LIBS qmc_runtime_internal)
# Archives with long names and pax records pass the default 4 KiB input limit.
okap_fuzz_target(runtime_tar SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/runtime_tar.cpp"
                 LIBS qmc_runtime_internal MAX_LEN 16384)

# The OCI image layout reader and the bundle generator behind it, fed layouts whose digests the
# target fills in (see runtime_layout.cpp); two tar layers pass the default 4 KiB input limit.
okap_fuzz_target(runtime_layout SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/runtime_layout.cpp"
                 LIBS qmc_runtime_internal MAX_LEN 16384)

# The runtime configuration reader ("config.json" of a bundle).
okap_fuzz_target(runtime_spec SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/runtime_spec.cpp"
                 LIBS qmc_runtime_internal)

# What the runtime daemon and its clients read from message queues: request frames, the request
# handlers' parameter tables and reply frames.
okap_fuzz_target(runtime_request SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/runtime_request.cpp"
                 LIBS qmc_runtime_internal)

# Two layers applied by the layer rules (one tree, or store layers with the image's top directory),
# checked to touch nothing outside the tree.
okap_fuzz_target(runtime_merge SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/runtime_merge.cpp"
                 LIBS qmc_runtime_internal)
