# Install rules: the library, <velnora/metrics.h>, <velnora/batch.h>, a CMake package exporting
# velnora::metrics, and a relocatable pkg-config file.

include(CMakePackageConfigHelpers)

set(VELNORA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velnora)

install(TARGETS velnora_metrics
  EXPORT velnoraTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${VELNORA_PUBLIC_HEADERS} name_table.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velnora)

install(EXPORT velnoraTargets
  NAMESPACE velnora::
  DESTINATION ${VELNORA_CMAKE_DIR})
configure_package_config_file(cmake/velnoraConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/velnoraConfig.cmake
  INSTALL_DESTINATION ${VELNORA_CMAKE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/velnoraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/velnoraConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/velnoraConfigVersion.cmake
  DESTINATION ${VELNORA_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so that an install moved
# with `cmake --install --prefix DIR` stays right.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "velnora.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH VELNORA_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VELNORA_PC_TO_PREFIX "${VELNORA_PC_TO_PREFIX}")
configure_file(cmake/velnora.pc.in ${CMAKE_CURRENT_BINARY_DIR}/velnora.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velnora.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
