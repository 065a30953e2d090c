# Install rules of the exporters: velnora::prometheus, velnora::statsd and,
# when they were built, velnora::http and velnora::web_config, in the same export set and
# components as velnora::metrics, through velnora_install_library. Sets
# VELNORA_CONFIG_DEPENDENCIES, which the package config expands, so that it
# looks for zlib, OpenSSL and yaml-cpp only where a consumer links them: for
# static libraries. Included by install.cmake, which writes the package
# config and the export set.

set(VELNORA_CONFIG_DEPENDENCIES "")
if(NOT TARGET velnora_prometheus)
  return()
endif()

velnora_install_library(velnora_prometheus prometheus exporters/prometheus/prometheus.h
  exporters/prometheus/series_name.h)
if(TARGET velnora_statsd)
  velnora_install_library(velnora_statsd statsd exporters/statsd/statsd.h)
endif()
if(TARGET velnora_http)
  velnora_install_library(velnora_http http exporters/http/http_endpoint.h
    exporters/pushgateway/pushgateway.h)
  # A static velnora::http puts zlib, OpenSSL and libcrypt on the
  # consumer's link line (libcrypt by name, as the system's linker finds it).
  if(velnora_library_type STREQUAL "STATIC_LIBRARY")
    set(VELNORA_CONFIG_DEPENDENCIES "find_dependency(ZLIB)\nfind_dependency(OpenSSL)")
  endif()
endif()
if(TARGET velnora_web_config)
  velnora_install_library(velnora_web_config webconfig exporters/http/web_config.h)
  if(velnora_library_type STREQUAL "STATIC_LIBRARY")
    string(APPEND VELNORA_CONFIG_DEPENDENCIES "\nfind_dependency(yaml-cpp)")
  endif()
endif()
