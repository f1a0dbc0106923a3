# Fuzz targets of the framework core: decimal number parsing and formatting, and the rendering of
# error-report formats received from peers.
okap_fuzz_target(tcf_core_numbers SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tcf_core_numbers.cpp" LIBS tcf_framework)
okap_fuzz_target(tcf_core_report SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tcf_core_report.cpp" LIBS tcf_framework)
