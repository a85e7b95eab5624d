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

# Three components, one Debian package each: the tool, the development
# files and (python/CMakeLists.txt) the Python module.
install(TARGETS fracenhance RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
# Callers include <fracenhance/adaptive_order.hpp> and so on.
install(TARGETS fracenhance_core EXPORT fracenhanceTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${fracenhance_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fracenhance COMPONENT dev)

# The manual page and the changelog compressed as Debian wants them (-n: no
# name or time stamp, so the bytes do not change from build to build).
find_program(GZIP gzip REQUIRED)
configure_file(cmake/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
foreach(file man/fracenhance.1 debian/changelog)
  get_filename_component(name ${file} NAME)
  set(source ${PROJECT_SOURCE_DIR}/${file})
  if(file MATCHES "^debian/")
    set(source ${PROJECT_BINARY_DIR}/${file})
  endif()
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/${name}.gz
    COMMAND ${GZIP} -9nc ${source} > ${PROJECT_BINARY_DIR}/debian/${name}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND compressed_docs ${PROJECT_BINARY_DIR}/debian/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs})
install(FILES ${PROJECT_BINARY_DIR}/debian/fracenhance.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
# Every package carries its copyright and changelog.
foreach(package_component fracenhance:tool libfracenhance-dev:dev python3-fracenhance:python)
  string(REPLACE ":" ";" pair ${package_component})
  list(GET pair 0 package)
  list(GET pair 1 component)
  install(FILES cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(fracenhance_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/fracenhance)
install(EXPORT fracenhanceTargets NAMESPACE fracenhance:: DESTINATION ${fracenhance_cmake_dir} COMPONENT dev)
configure_package_config_file(cmake/fracenhanceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/fracenhanceConfig.cmake
  INSTALL_DESTINATION ${fracenhance_cmake_dir})
# 0.x releases may change the interface between minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fracenhanceConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fracenhanceConfig.cmake ${PROJECT_BINARY_DIR}/fracenhanceConfigVersion.cmake
  DESTINATION ${fracenhance_cmake_dir} COMPONENT dev)

# The .pc file finds its prefix from its own place, so the same file works
# under --prefix, DESTDIR and in the Debian package.
file(RELATIVE_PATH pc_prefix_from_pcfiledir /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_prefix_from_pcfiledir "${pc_prefix_from_pcfiledir}")
configure_file(cmake/fracenhance.pc.in ${PROJECT_BINARY_DIR}/fracenhance.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/fracenhance.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The Debian packages: fracenhance (the tool), libfracenhance-dev (the
# library, headers, CMake and pkg-config files) and python3-fracenhance.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool dev)
if(FRACENHANCE_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_PACKAGE_NAME fracenhance)
set(CPACK_PACKAGE_VENDOR "fracenhance developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "fracenhance developers <fracenhance@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://fracenhance.invalid/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
set(about_filter "Brings out the edges and fine texture of grey images with a
Gruenwald-Letnikov fractional differential filter, with a fixed or a per-pixel
adaptive order, bit-identical on every machine and thread count.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME fracenhance)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "fractional-order differential enhancement of grey images
${about_filter}

This package holds the command-line tool and its manual page.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libfracenhance-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libgomp1, libstdc++-12-dev | libstdc++-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "fractional-order image enhancement library (development files)
${about_filter}

This package holds the static library, its headers and its CMake and
pkg-config files.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-fracenhance)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-distributed, python3-zarr, python3-tifffile")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "fractional-order image enhancement for Python 3
${about_filter}

This package holds the Python 3 module fracenhance for NumPy arrays and
fracenhance.dask for dask arrays larger than one machine.")

if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.11), python3 (<< 3.12), python3-numpy, python3-dask")
else()
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libc6, libgcc-s1, libgomp1, libstb0, libstdc++6")
  # The module holds the tool's loader and encoder, with their libraries.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "libc6, libgcc-s1, libgomp1, libpng16-16, libseccomp2, libstb0, libstdc++6, libtiff6, zlib1g, python3 (>= 3.11), python3 (<< 3.12), python3-numpy, python3-dask")
endif()
include(CPack)
