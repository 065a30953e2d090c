# Install rules of the exporters: velnora::prometheus and, when it was
# built, velnora::http, in the same export set as velnora::metrics; their
# headers beside <velnora/metrics.h>; a pkg-config file for each. Sets
# VELNORA_CONFIG_DEPENDENCIES, which the package config expands, so that it
# looks for zlib only when velnora::http is installed. Included before
# install.cmake, which writes the package config and the export set.

set(VELNORA_CONFIG_DEPENDENCIES "")
if(NOT TARGET velnora_prometheus)
  return()
endif()

set(velnora_exporter_targets velnora_prometheus)
set(velnora_exporter_headers exporters/prometheus.h)
if(TARGET velnora_http)
  list(APPEND velnora_exporter_targets velnora_http)
  list(APPEND velnora_exporter_headers exporters/http_endpoint.h)
  set(VELNORA_CONFIG_DEPENDENCIES "find_dependency(ZLIB)")
endif()

install(TARGETS ${velnora_exporter_targets}
  EXPORT velnoraTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${velnora_exporter_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velnora)

# Like velnora.pc, each finds the prefix from its own place. A static
# library needs its dependencies on the consumer's link line, so they are
# public there and private for a shared one.
file(RELATIVE_PATH VELNORA_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VELNORA_PC_TO_PREFIX "${VELNORA_PC_TO_PREFIX}")
get_target_property(velnora_prometheus_type velnora_prometheus TYPE)
if(velnora_prometheus_type STREQUAL "STATIC_LIBRARY")
  set(VELNORA_PC_REQUIRES_DEPS "Requires")
else()
  set(VELNORA_PC_REQUIRES_DEPS "Requires.private")
endif()
foreach(target ${velnora_exporter_targets})
  get_target_property(name ${target} OUTPUT_NAME)
  configure_file(cmake/${name}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
