# Compiler driver: the configuration parser and evaluator, fed whole configuration texts.
okap_fuzz_target(fuzz_driver_config
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/driver_config.cpp
    LIBS dravix_core)
