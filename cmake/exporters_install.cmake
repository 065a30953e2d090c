# Install rules of the exporters: velnora::prometheus and, when it was
# built, velnora::http, in the same export set and components as
# velnora::metrics, through velnora_install_library. Sets
# VELNORA_CONFIG_DEPENDENCIES, which the package config expands, so that it
# looks for zlib only where a consumer links it: for a static velnora::http.
# Included by install.cmake, which writes the package config and the export
# set.

set(VELNORA_CONFIG_DEPENDENCIES "")
if(NOT TARGET velnora_prometheus)
  return()
endif()

velnora_install_library(velnora_prometheus prometheus exporters/prometheus.h)
if(TARGET velnora_http)
  # The Pushgateway client links OpenSSL when it was found.
  get_property(velnora_http_openssl GLOBAL PROPERTY VELNORA_HTTP_OPENSSL)
  set(VELNORA_HTTP_PC_OPENSSL "")
  if(velnora_http_openssl)
    set(VELNORA_HTTP_PC_OPENSSL " openssl")
  endif()
  velnora_install_library(velnora_http http exporters/http_endpoint.h exporters/pushgateway.h)
  # A static velnora::http puts zlib (and OpenSSL) on the consumer's link line.
  if(velnora_library_type STREQUAL "STATIC_LIBRARY")
    set(VELNORA_CONFIG_DEPENDENCIES "find_dependency(ZLIB)")
    if(velnora_http_openssl)
      string(APPEND VELNORA_CONFIG_DEPENDENCIES "\nfind_dependency(OpenSSL)")
    endif()
  endif()
endif()
