# Install rules of the exporters: velnora::prometheus and, when it was
# built, velnora::http, in the same export set as velnora::metrics; their
# headers beside <velnora/metrics.h>; a pkg-config file for each. Sets
# VELNORA_CONFIG_DEPENDENCIES, which the package config expands, so that it
# looks for zlib only where a consumer links it: for a static velnora::http.
# Included by install.cmake, which writes the package config and the export
# set.

set(VELNORA_CONFIG_DEPENDENCIES "")
if(NOT TARGET velnora_prometheus)
  return()
endif()

get_target_property(velnora_prometheus_type velnora_prometheus TYPE)
install(TARGETS velnora_prometheus
  EXPORT velnoraTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT prometheus NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT prometheus
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES exporters/prometheus.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velnora COMPONENT dev)
set(velnora_exporter_targets velnora_prometheus)
if(TARGET velnora_http)
  install(TARGETS velnora_http
    EXPORT velnoraTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT http NAMELINK_COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT http
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES exporters/http_endpoint.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velnora
    COMPONENT dev)
  list(APPEND velnora_exporter_targets velnora_http)
  if(velnora_prometheus_type STREQUAL "STATIC_LIBRARY")
    set(VELNORA_CONFIG_DEPENDENCIES "find_dependency(ZLIB)")
  endif()
endif()

# A static library needs its dependencies on the consumer's link line, so
# they are public there and private for a shared one.
if(velnora_prometheus_type STREQUAL "STATIC_LIBRARY")
  set(VELNORA_PC_REQUIRES_DEPS "Requires")
else()
  set(VELNORA_PC_REQUIRES_DEPS "Requires.private")
endif()
foreach(target ${velnora_exporter_targets})
  get_target_property(name ${target} OUTPUT_NAME)
  configure_file(cmake/${name}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
endforeach()
