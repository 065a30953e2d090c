# Debian packages through CPack (`cmake --build BUILD --target package`), one
# per shared library, named after its soname, and one for development:
#   libvelnora<soversion>             the registry;
#   libvelnora-prometheus<soversion>  the Prometheus exposition, when built;
#   libvelnora-statsd<soversion>      the StatsD reporter, when built;
#   libvelnora-http<soversion>        the HTTP endpoint and the Pushgateway
#                                     client, when built;
#   libvelnora-web-config<soversion>  the web configuration file's reader,
#                                     when built;
#   libvelnora-dev                    the headers, the CMake package, the .pc
#                                     files and the .so links (or the static
#                                     libraries in a static build), depending
#                                     on exactly the same version of the rest
#                                     and on the -dev packages those files
#                                     require.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr and -DBUILD_SHARED_LIBS=ON, as the
# `deb` preset does.

set(velnora_runtime_components runtime)
set(velnora_runtime_package libvelnora${VELNORA_SOVERSION})
set(velnora_runtime_summary "registry of named event counters for one process")
set(velnora_runtime_holds "the shared library")
if(TARGET velnora_prometheus)
  list(APPEND velnora_runtime_components prometheus)
  set(velnora_prometheus_package libvelnora-prometheus${VELNORA_SOVERSION})
  set(velnora_prometheus_summary "Prometheus text exposition of velnora counters")
  set(velnora_prometheus_holds "the shared library that renders registries as\nPrometheus text")
  set(velnora_prometheus_depends runtime)
endif()
if(TARGET velnora_statsd)
  list(APPEND velnora_runtime_components statsd)
  set(velnora_statsd_package libvelnora-statsd${VELNORA_SOVERSION})
  set(velnora_statsd_summary "StatsD reporter of velnora counters")
  set(velnora_statsd_holds
    "the shared library that sends registries' counts to a StatsD\nserver over UDP, TCP or a Unix socket")
  set(velnora_statsd_depends prometheus runtime)
endif()
if(TARGET velnora_http)
  list(APPEND velnora_runtime_components http)
  set(velnora_http_package libvelnora-http${VELNORA_SOVERSION})
  set(velnora_http_summary "HTTP endpoint and Pushgateway client for velnora counters")
  set(velnora_http_holds
    "the shared library that serves the Prometheus text\nover HTTP and pushes it to a Pushgateway")
  set(velnora_http_depends prometheus runtime)
endif()
if(TARGET velnora_web_config)
  list(APPEND velnora_runtime_components webconfig)
  set(velnora_webconfig_package libvelnora-web-config${VELNORA_SOVERSION})
  set(velnora_webconfig_summary "web configuration file reader for the velnora HTTP endpoint")
  set(velnora_webconfig_holds
    "the shared library that reads TLS and basic auth settings\nfrom Prometheus's web configuration file")
  set(velnora_webconfig_depends http prometheus runtime)
endif()
set(velnora_dev_package libvelnora-dev)
set(velnora_dev_summary "registry of named event counters for one process (development files)")
set(velnora_dev_holds
  "the headers, the CMake package, the pkg-config files and\nthe libraries to link against")

if(BUILD_SHARED_LIBS)
  set(velnora_packaged_components ${velnora_runtime_components} dev)
  set(velnora_dev_depends ${velnora_runtime_components})
else()
  set(velnora_packaged_components dev)
  set(velnora_dev_depends)
endif()
# The development packages of what the .pc files require (pkg-config looks
# for Requires.private too, even for a shared library) and of what the CMake
# package looks for in a static build: zlib, OpenSSL and libcrypt for
# velnora-http, yaml-cpp for velnora-web-config. Without them
# `pkg-config --cflags --libs velnora-http` fails. Boost is not among them:
# no installed header includes it.
set(velnora_dev_requires)
if(TARGET velnora_http)
  list(APPEND velnora_dev_requires zlib1g-dev "libssl-dev (>= 1.1.1)" libcrypt-dev)
endif()
if(TARGET velnora_web_config)
  list(APPEND velnora_dev_requires libyaml-cpp-dev)
endif()
if(velnora_dev_requires)
  list(JOIN velnora_dev_requires ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS)
endif()

# Each package carries its copyright file and the compressed changelog
# under its own documentation directory. They are left out of a plain
# `cmake --install`, which has no such directories.
configure_file(cmake/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
find_program(VELNORA_GZIP gzip)
if(VELNORA_GZIP)
  execute_process(
    COMMAND ${VELNORA_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
    RESULT_VARIABLE velnora_gzip_status)
  if(NOT velnora_gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip of the Debian changelog failed: ${velnora_gzip_status}")
  endif()
  foreach(component ${velnora_packaged_components})
    install(FILES cmake/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${velnora_${component}_package}
      COMPONENT ${component}
      EXCLUDE_FROM_ALL)
  endforeach()
else()
  message(STATUS "velnora: gzip not found, Debian packages would lack their changelog")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velnora)
set(CPACK_PACKAGE_VENDOR "velnora developers")
set(CPACK_PACKAGE_CONTACT "velnora developers <maintainers@users.noreply.c-seed-1dd48f39.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${velnora_packaged_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on libc, libstdc++, zlib, OpenSSL, libcrypt and yaml-cpp come
# from dpkg-shlibdeps, so that
# they name the versions this build actually needs; the libraries' own
# build directories let it resolve one velnora library needing another.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/exporters/prometheus
  ${CMAKE_CURRENT_BINARY_DIR}/exporters/http ${CMAKE_CURRENT_BINARY_DIR}/exporters/statsd)
# Dependencies between the packages: exactly the same version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# A shlibs file, and the ldconfig trigger that goes with a shared library.
# The soname changes with every ABI break, so any later release with the
# same soname will do.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# CPack indents every line of a description by one space; "." is the
# control-file form of an empty line.
set(velnora_details "velnora keeps named 32-bit event counters in one process: bump or read a
count by name from many threads, list the names, take a snapshot, drain it
for a reporter, or load a whole set, and export them to Prometheus or StatsD.
.")

foreach(component ${velnora_packaged_components})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${velnora_${component}_package})
  set(CPACK_DEBIAN_${upper}_DESCRIPTION
    "${velnora_${component}_summary}\n${velnora_details}\nThis package holds ${velnora_${component}_holds}.")
  if(component STREQUAL "dev")
    set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION libdevel)
  else()
    set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/triggers)
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  endif()
endforeach()

include(CPack)
foreach(component ${velnora_packaged_components})
  set(depends)
  if(velnora_${component}_depends)
    set(depends DEPENDS ${velnora_${component}_depends})
  endif()
  cpack_add_component(${component} DISPLAY_NAME "${velnora_${component}_package}" ${depends})
endforeach()
