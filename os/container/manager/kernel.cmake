# Kernel object qmcMgrLib: the manager's core module compiled a second time for the kernel (no
# exceptions, no RTTI, no position-independent code) and linked with `ld -r` into one relocatable
# object. The kernel image supplies kernel builds of the transfer, header, cloud-registry and binding
# modules, built here too so that a test program can link the object the way a kernel image would.
#
# Sanitizer options of the surrounding build would pull their runtimes into the object and break its
# checks; they are stripped from these targets only.

set(QMC_MGR_KERNEL_CORE_SOURCES qmcMgrLibAuth.cpp qmcMgrLibCtx.cpp qmcMgrLibDigest.cpp qmcMgrLibEcrHost.cpp
    qmcMgrLibEndpoint.cpp qmcMgrLibFuncs.cpp qmcMgrLibLayout.cpp qmcMgrLibManifest.cpp qmcMgrLibPull.cpp
    qmcMgrLibQuery.cpp qmcMgrLibStore.cpp)
set(QMC_MGR_KERNEL_SUPPORT_SOURCES qmcMgrCurlLib.cpp qmcMgrHttpLib.cpp qmcMgrAwsEcrLib.cpp qmcMgrLibBind.cpp)
set(QMC_MGR_KERNEL_OBJECT "${CMAKE_CURRENT_BINARY_DIR}/qmcMgrLib.o")

function(qmc_mgr_kernel_objects target)
    add_library(${target} OBJECT ${ARGN})
    get_target_property(options ${target} COMPILE_OPTIONS)
    list(FILTER options EXCLUDE REGEX "^-f(no-)?sanitize")
    set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${options}" POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-pic)
    target_compile_definitions(${target} PRIVATE QMC_KERNEL_BUILD
                               $<TARGET_PROPERTY:qmc_manager,COMPILE_DEFINITIONS>)
    # Usage requirements only (the modules' include directories, those of quilmar, libcurl,
    # libcrypto and jansson, and their definitions): an object library links nothing.
    target_link_libraries(${target} PRIVATE qmc_manager_internal)
endfunction()

qmc_mgr_kernel_objects(qmcMgrLibKernelCore ${QMC_MGR_KERNEL_CORE_SOURCES})
qmc_mgr_kernel_objects(qmcMgrLibKernelSupport ${QMC_MGR_KERNEL_SUPPORT_SOURCES})

# The module's files call each other through hidden functions (QMC_MGR_LOCAL); once linked into
# one object those are local symbols, so the object defines only the module's own names.
find_program(QMC_MGR_LD NAMES ld REQUIRED)
add_custom_command(
    OUTPUT "${QMC_MGR_KERNEL_OBJECT}"
    COMMAND "${QMC_MGR_LD}" -r -o "${QMC_MGR_KERNEL_OBJECT}" $<TARGET_OBJECTS:qmcMgrLibKernelCore>
    COMMAND "${CMAKE_OBJCOPY}" --localize-hidden "${QMC_MGR_KERNEL_OBJECT}"
    DEPENDS qmcMgrLibKernelCore $<TARGET_OBJECTS:qmcMgrLibKernelCore>
    COMMAND_EXPAND_LISTS
    COMMENT "Linking kernel object qmcMgrLib.o")
add_custom_target(qmcMgrLib ALL DEPENDS "${QMC_MGR_KERNEL_OBJECT}")
install(FILES "${QMC_MGR_KERNEL_OBJECT}" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pondel)

if(BUILD_TESTING)
    # The object's shape: ELF REL x86-64, its priority-70 initialiser, exactly the expected globals,
    # nothing undefined outside the allow-list, no C++ runtime.
    find_library(QMC_MGR_LIBC_SO NAMES libc.so.6 c REQUIRED)
    find_library(QMC_MGR_JANSSON_SO NAMES jansson REQUIRED)
    set(QMC_MGR_KERNEL_CHECK "${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/kernel_check.py")
    set(QMC_MGR_KERNEL_CHECK_ARGS
        --object "${QMC_MGR_KERNEL_OBJECT}"
        --globals "${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/kernel_globals.txt"
        --provider $<JOIN:$<TARGET_OBJECTS:qmcMgrLibKernelSupport>,$<SEMICOLON>--provider$<SEMICOLON>>
        --provider $<TARGET_FILE:quilmar>
        --provider "${QMC_MGR_LIBC_SO}" --provider "${QMC_MGR_JANSSON_SO}"
        --provider "$<TARGET_LINKER_FILE:OpenSSL::Crypto>"
        --provider "$<TARGET_LINKER_FILE:CURL::libcurl>")
    okap_add_command_test(qmc_manager_kernel_object_check PROCESSES
        COMMAND /usr/bin/python3 "${QMC_MGR_KERNEL_CHECK}" ${QMC_MGR_KERNEL_CHECK_ARGS})

    # The check itself: doctored objects made from the real one and from small sources at test time
    # (an extra global, the initialiser elsewhere, C++ runtime needs, not ELF REL) must be refused.
    okap_add_command_test(qmc_manager_kernel_check_refusals PROCESSES
        COMMAND /usr/bin/python3 "${CMAKE_CURRENT_SOURCE_DIR}/tests/kernel/kernel_check_test.py"
                --checker "${QMC_MGR_KERNEL_CHECK}" ${QMC_MGR_KERNEL_CHECK_ARGS}
                --cc "${CMAKE_C_COMPILER}" --cxx "${CMAKE_CXX_COMPILER}" --ld "${QMC_MGR_LD}"
                --objcopy "${CMAKE_OBJCOPY}")

    # A program linked from the object and the other modules' kernel builds pulls an image through
    # the function table. Objects without PIC need a program that is not position-independent.
    okap_add_test(qmc_manager_kernel_pull PROCESSES
        SOURCES tests/kernel/kernel_pull.cpp "${QMC_MGR_KERNEL_OBJECT}" $<TARGET_OBJECTS:qmcMgrLibKernelSupport>
        LIBS $<TARGET_PROPERTY:qmc_manager,INTERFACE_LINK_LIBRARIES>)
    set_source_files_properties("${QMC_MGR_KERNEL_OBJECT}" PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    add_dependencies(qmc_manager_kernel_pull qmcMgrLib)
    set_target_properties(qmc_manager_kernel_pull PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_options(qmc_manager_kernel_pull PRIVATE -no-pie)
    target_include_directories(qmc_manager_kernel_pull PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/include"
                               "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_compile_definitions(qmc_manager_kernel_pull PRIVATE
                               QMC_MGR_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
                               $<TARGET_PROPERTY:qmc_manager,COMPILE_DEFINITIONS>)
endif()
