# Installation of the tool and the library, the CMake and pkg-config
# packages, the manual page, and the Debian package made by CPack.
#
#   cmake --install build --prefix P
#   cpack --config build/CPackConfig.cmake -G DEB
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Inside the build the library keeps its target name; installed it is
# libfracenhance.a, imported as fracenhance::fracenhance. The alias lets code
# in this tree link it under the installed name too.
add_library(fracenhance::fracenhance ALIAS fracenhance_core)
set_target_properties(fracenhance_core PROPERTIES
  EXPORT_NAME fracenhance
  OUTPUT_NAME fracenhance
  # A caller may link the static library into a shared one of its own.
  POSITION_INDEPENDENT_CODE ON)

# The interface a caller needs: the public headers of each layer. The
# kernels, the resource rules, the loader and the command line stay private.
set(fracenhance_public_headers
  code/cpp/image/include/fracenhance/image.hpp
  code/cpp/fractional_filter/include/fracenhance/fractional_filter.hpp
  code/cpp/adaptive_order/include/fracenhance/adaptive_order.hpp
  code/cpp/tiled/include/fracenhance/tiled.hpp
  code/cpp/quality_measures/include/fracenhance/quality_measures.hpp)

install(TARGETS fracenhance RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Callers include <fracenhance/adaptive_order.hpp> and so on.
install(TARGETS fracenhance_core EXPORT fracenhanceTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${fracenhance_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fracenhance)
install(FILES man/fracenhance.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(fracenhance_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/fracenhance)
install(EXPORT fracenhanceTargets NAMESPACE fracenhance:: DESTINATION ${fracenhance_cmake_dir})
configure_package_config_file(cmake/fracenhanceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/fracenhanceConfig.cmake
  INSTALL_DESTINATION ${fracenhance_cmake_dir})
# 0.x releases may change the interface between minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fracenhanceConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fracenhanceConfig.cmake ${PROJECT_BINARY_DIR}/fracenhanceConfigVersion.cmake
  DESTINATION ${fracenhance_cmake_dir})

# The .pc file finds its prefix from its own place, so the same file works
# under --prefix, DESTDIR and in the Debian package.
file(RELATIVE_PATH pc_prefix_from_pcfiledir /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_prefix_from_pcfiledir "${pc_prefix_from_pcfiledir}")
configure_file(cmake/fracenhance.pc.in ${PROJECT_BINARY_DIR}/fracenhance.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/fracenhance.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# One Debian package with the tool, its manual and the development files.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fracenhance)
set(CPACK_PACKAGE_VENDOR "fracenhance developers")
set(CPACK_PACKAGE_CONTACT "fracenhance developers <fracenhance@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fractional-order differential enhancement of grey images")
set(CPACK_PACKAGE_DESCRIPTION
  "Sharpens edges and fine texture of grey images with a Grünwald-Letnikov\nfractional differential filter, with a fixed or a per-pixel adaptive order.\nIncludes the static library, its headers and CMake and pkg-config files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libgomp1, libstb0, libstdc++6")
endif()
include(CPack)
