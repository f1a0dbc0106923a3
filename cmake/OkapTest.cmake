# Test registration. Every test of the tree goes through okap_add_test() or okap_add_command_test(), so
# each one carries the label of its subsystem and a timeout chosen by one rule:
#   - a test case gets 60 s, or 300 s when its program starts other programs or servers (PROCESSES);
#   - sanitizer builds (and the fuzz build, which is one) double that;
#   - PROCESSES tests are started first in a parallel run.
# Programs that exercise threads say THREADS and also get the label "tsan"; the ThreadSanitizer build
# runs exactly those (ctest -L tsan).
#
# The subsystem label is the LABELS property of the subsystem's folder (set by okap_part()), which ctest
# gives every test in that folder and below.

# okap_test_rule(<threads> <processes>): sets okap_properties to the test properties the rule gives.
# The subsystem label comes from the directory (okap_part sets it for the subsystem's folder); a test
# property can hold only one label here, since the discovery script flattens lists.
function(okap_test_rule threads processes)
    if(NOT CMAKE_DIRECTORY_LABELS)
        message(FATAL_ERROR "tests in ${CMAKE_CURRENT_SOURCE_DIR} are outside any subsystem")
    endif()
    set(properties)
    if(threads)
        list(APPEND properties LABELS tsan)
    endif()
    set(timeout 60)
    if(processes)
        set(timeout 300)
        # Started first in a parallel run: these are the long ones, and one started last keeps the
        # run going alone while the other slots stand idle.
        list(APPEND properties COST 10)
    endif()
    if(OKAP_SANITIZE OR OKAP_TSAN OR OKAP_FUZZ)
        math(EXPR timeout "${timeout} * 2")
    endif()
    list(APPEND properties TIMEOUT ${timeout})
    set(okap_properties ${properties} PARENT_SCOPE)
endfunction()

# g++ 12 at -O2 and above warns falsely inside the standard library's string code as inlined into
# tests: it takes "literal" + std::string for an overlapping copy, and with the precompiled header
# below (which changes what it inlines) it sees copies and indexes out of bounds. Fixed in g++ 13.
set(okap_gnu_before_13 "$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>")
set(okap_test_options "$<${okap_gnu_before_13}:-Wno-restrict;-Wno-stringop-overflow;-Wno-array-bounds>")

# okap_add_test_pch(): GoogleTest and the standard headers most tests use, compiled once into a
# precompiled header every test program reuses; parsing them was most of a small test's compile time.
function(okap_add_test_pch)
    # A program, so the header is compiled with the options of the test programs (-fPIE).
    add_executable(okap_test_pch "${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp")
    target_link_libraries(okap_test_pch PRIVATE GTest::gtest)
    target_compile_options(okap_test_pch PRIVATE ${okap_test_options})
    target_precompile_headers(okap_test_pch PRIVATE
        <gtest/gtest.h> <algorithm> <atomic> <chrono> <functional> <map> <memory> <mutex> <optional>
        <set> <sstream> <string> <thread> <vector>)
endfunction()

# okap_add_test(<target> SOURCES <file>... [LIBS <lib>...] [THREADS] [PROCESSES] [PROPERTIES <p> <v>...])
# Builds the GoogleTest program <target> (with gtest_main and the test-support library, okaptest/*.h)
# and registers each of its test cases;
# PROPERTIES adds test properties (such as ENVIRONMENT). Add definitions, include directories or
# dependencies to <target> afterwards as usual.
function(okap_add_test target)
    cmake_parse_arguments(T "THREADS;PROCESSES" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
    if(NOT T_SOURCES OR T_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "okap_add_test(${target}): SOURCES required; unknown: ${T_UNPARSED_ARGUMENTS}")
    endif()
    add_executable(${target} ${T_SOURCES})
    target_link_libraries(${target} PRIVATE ${T_LIBS} okap_testsupport GTest::gtest_main)
    target_compile_options(${target} PRIVATE ${okap_test_options})
    target_precompile_headers(${target} REUSE_FROM okap_test_pch)
    okap_test_rule("${T_THREADS}" "${T_PROCESSES}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES ${okap_properties} ${T_PROPERTIES})
    okap_note_test_sources(${T_SOURCES})
endfunction()

# okap_add_command_test(<name> COMMAND <command>... [THREADS] [PROCESSES] [PROPERTIES <p> <v>...])
# Registers a test that runs a command (a script or a checker) instead of a GoogleTest program.
function(okap_add_command_test name)
    cmake_parse_arguments(T "THREADS;PROCESSES" "" "COMMAND;PROPERTIES" ${ARGN})
    if(NOT T_COMMAND OR T_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "okap_add_command_test(${name}): COMMAND required; unknown: ${T_UNPARSED_ARGUMENTS}")
    endif()
    add_test(NAME ${name} COMMAND ${T_COMMAND} COMMAND_EXPAND_LISTS)
    okap_test_rule("${T_THREADS}" "${T_PROCESSES}")
    set_tests_properties(${name} PROPERTIES ${okap_properties} ${T_PROPERTIES})
endfunction()

# okap_add_install_test(<name> LIBRARY <library> PROGRAM <file.c> [DAEMON <path in the prefix>])
# Installs the build into a temporary prefix and builds and runs the C program against the installed
# library, through pkg-config and through find_package. With DAEMON the program runs while that
# installed daemon serves a private IPC namespace (skipped where the kernel refuses one). Sanitizer
# builds leave it out: a program built without the sanitizer cannot load a library built with it.
function(okap_add_install_test name)
    cmake_parse_arguments(T "" "LIBRARY;PROGRAM;DAEMON" "" ${ARGN})
    if(OKAP_SANITIZE OR OKAP_TSAN)
        return()
    endif()
    get_filename_component(program "${T_PROGRAM}" ABSOLUTE)
    okap_add_command_test(${name} PROCESSES
        COMMAND "${PROJECT_SOURCE_DIR}/cmake/check_install.sh" "${CMAKE_BINARY_DIR}" ${T_LIBRARY} "${program}"
                ${T_DAEMON}
        PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# A *_test.cpp that no program lists would silently never run: the first registration in a folder
# schedules a check, at the end of that folder, that every such file was listed.
function(okap_note_test_sources)
    foreach(source IN LISTS ARGN)
        get_filename_component(path "${source}" ABSOLUTE)
        set_property(DIRECTORY APPEND PROPERTY OKAP_TEST_SOURCES "${path}")
    endforeach()
    get_property(checked DIRECTORY PROPERTY OKAP_TEST_CHECK_SCHEDULED)
    if(NOT checked)
        set_property(DIRECTORY PROPERTY OKAP_TEST_CHECK_SCHEDULED TRUE)
        cmake_language(DEFER CALL okap_check_test_sources)
    endif()
endfunction()

function(okap_check_test_sources)
    get_property(listed DIRECTORY PROPERTY OKAP_TEST_SOURCES)
    file(GLOB present "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
    foreach(path IN LISTS present)
        if(NOT path IN_LIST listed)
            message(FATAL_ERROR "${path} is not part of any test program: list it in okap_add_test()")
        endif()
    endforeach()
endfunction()
