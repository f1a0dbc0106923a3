# Install rules of the shared libraries: the library with its soname link, its public headers in
# include/<name>/, a pkg-config file and an exported CMake package (find_package(<name>) gives
# <name>::<name>). The pkg-config file locates itself (${pcfiledir}), so the tree works under any
# prefix it is installed to.
include(CMakePackageConfigHelpers)

# okap_install_library(<target> DESCRIPTION <text> HEADERS <file>...
#                      [REQUIRES_PRIVATE <pkg-config module>...] [LIBS_PRIVATE <flag>...])
function(okap_install_library target)
    cmake_parse_arguments(L "" "DESCRIPTION" "HEADERS;REQUIRES_PRIVATE;LIBS_PRIVATE" ${ARGN})
    install(TARGETS ${target} EXPORT ${target}Targets
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
            INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${target})
    install(FILES ${L_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${target})

    set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
    install(EXPORT ${target}Targets NAMESPACE ${target}:: DESTINATION ${cmakedir})
    set(config "${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake")
    file(WRITE "${config}" "include(\"\${CMAKE_CURRENT_LIST_DIR}/${target}Targets.cmake\")\n")
    get_target_property(version ${target} VERSION)
    write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake"
                                     VERSION ${version} COMPATIBILITY SameMajorVersion)
    install(FILES "${config}" "${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake"
            DESTINATION ${cmakedir})

    file(RELATIVE_PATH libdir_to_include "/p/${CMAKE_INSTALL_LIBDIR}" "/p/${CMAKE_INSTALL_INCLUDEDIR}")
    list(JOIN L_REQUIRES_PRIVATE " " requires_private)
    list(JOIN L_LIBS_PRIVATE " " libs_private)
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${target}.pc"
        "libdir=\${pcfiledir}/..\n"
        "includedir=\${libdir}/${libdir_to_include}\n\n"
        "Name: ${target}\n"
        "Description: ${L_DESCRIPTION}\n"
        "Version: ${version}\n"
        "Requires.private: ${requires_private}\n"
        "Libs: -L\${libdir} -l${target}\n"
        "Libs.private: ${libs_private}\n"
        "Cflags: -I\${includedir}/${target}\n")
    install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${target}.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
