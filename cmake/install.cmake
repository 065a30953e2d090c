# Install rules: the library, its header (<velnora/metrics.h> and the
# internal/ headers it includes), a CMake package exporting
# velnora::metrics (and the exporters' targets, when built), and a pkg-config
# file for each library. What a program needs at run time is in one
# component per shared library (`runtime`, `prometheus`, `statsd`, `http`,
# `webconfig`); everything
# needed to build against velnora is in `dev`, so that binary packages can
# split along those lines.

include(CMakePackageConfigHelpers)

set(VELNORA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velnora)

# The prefix that the .pc files start from.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "velnora.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # A distribution's own prefix: plain paths, which pkg-config recognises as
  # the system's and leaves out of the flags.
  set(VELNORA_PC_PREFIX /usr)
else()
  # Anywhere else the .pc file finds the prefix from its own place, so that
  # an install moved with `cmake --install --prefix DIR` stays right.
  file(RELATIVE_PATH velnora_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" velnora_pc_to_prefix "${velnora_pc_to_prefix}")
  set(VELNORA_PC_PREFIX "\${pcfiledir}/${velnora_pc_to_prefix}")
endif()

# A static library needs its dependencies on the consumer's link line, so
# the .pc files make them public there and private for a shared one.
get_target_property(velnora_library_type velnora_metrics TYPE)
if(velnora_library_type STREQUAL "STATIC_LIBRARY")
  set(VELNORA_PC_REQUIRES_DEPS "Requires")
else()
  set(VELNORA_PC_REQUIRES_DEPS "Requires.private")
endif()

# velnora_install_library(TARGET COMPONENT HEADER...): installs TARGET into
# the export set, its shared library in COMPONENT and everything needed to
# build against it in `dev`: the static library or the .so link, its headers
# flat under include/velnora/, and its pkg-config file, configured from
# cmake/<output name>.pc.in.
function(velnora_install_library target component)
  install(TARGETS ${target}
    EXPORT velnoraTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component} NAMELINK_COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${ARGN} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velnora COMPONENT dev)
  get_target_property(name ${target} OUTPUT_NAME)
  configure_file(cmake/${name}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
endfunction()

velnora_install_library(velnora_metrics runtime ${VELNORA_PUBLIC_HEADERS})
install(FILES ${VELNORA_INTERNAL_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velnora/internal
  COMPONENT dev)

# The exporters join the same export set and the same components.
include(cmake/exporters_install.cmake)

install(EXPORT velnoraTargets
  NAMESPACE velnora::
  DESTINATION ${VELNORA_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(cmake/velnoraConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/velnoraConfig.cmake
  INSTALL_DESTINATION ${VELNORA_CMAKE_DIR})
# Before 1.0 a minor release may break the API, so find_package(velnora 0.4)
# accepts 0.4.x only; from 1.0 on, any later release of the same major.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(velnora_compatibility SameMinorVersion)
else()
  set(velnora_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/velnoraConfigVersion.cmake
  COMPATIBILITY ${velnora_compatibility})
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/velnoraConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/velnoraConfigVersion.cmake
  DESTINATION ${VELNORA_CMAKE_DIR}
  COMPONENT dev)
