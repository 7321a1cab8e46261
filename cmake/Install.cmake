# What `cmake --install` lays out: the library, the C header, the stand-ins, and the descriptions
# that CMake and pkg-config read. Every path inside the tree is relative, so that it can be moved.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QAVREN_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Qavren)

# The stand-ins keep the folder beside the library that they have in the build tree, so the one
# run path serves both.
set_target_properties(qavren PROPERTIES INSTALL_RPATH $ORIGIN/${QAVREN_STAND_IN_FOLDER})
target_include_directories(qavren PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS qavren EXPORT QavrenTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# A caller needs the C interface alone; it includes only the C library's headers.
install(FILES ${PROJECT_SOURCE_DIR}/include/qavren/Qavren.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qavren)

get_property(stand_ins GLOBAL PROPERTY QAVREN_STAND_INS)
install(TARGETS ${stand_ins}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/${QAVREN_STAND_IN_FOLDER})

install(EXPORT QavrenTargets NAMESPACE Qavren:: DESTINATION ${QAVREN_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QavrenConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/QavrenConfig.cmake
              ${PROJECT_BINARY_DIR}/QavrenConfigVersion.cmake
        DESTINATION ${QAVREN_PACKAGE_DIR})

# pkg-config finds the prefix from the folder of the file itself.
file(RELATIVE_PATH QAVREN_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QAVREN_PC_PREFIX ${QAVREN_PC_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/qavren.pc.in ${PROJECT_BINARY_DIR}/qavren.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qavren.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
