# Container runtime: the parsers of image layers (the gzip reader and the tar extractor).
foreach(target runtime_gzip runtime_tar)
    okap_fuzz_target(${target} SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp" LIBS qmc_runtime)
endforeach()
