# Debian packages through CPack (`cmake --build BUILD --target package`):
#   libvelnora<soversion>  the shared library, named after its soname;
#   libvelnora-dev         the headers, the CMake package, velnora.pc and the
#                          .so link (or the static library in a static build),
#                          depending on exactly the same version of the first.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr and -DBUILD_SHARED_LIBS=ON, as the
# `deb` preset does.

set(velnora_runtime_package libvelnora${VELNORA_SOVERSION})
set(velnora_dev_package libvelnora-dev)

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
  foreach(component runtime dev)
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
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on libc and libstdc++ come from dpkg-shlibdeps, so that they
# name the versions this build actually needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# CPack indents every line of a description by one space; "." is the
# control-file form of an empty line.
set(velnora_summary "registry of named event counters for one process")
set(velnora_details "velnora keeps named 32-bit event counters in one process: bump or read a
count by name from many threads, list the names, take a snapshot, drain it
for a reporter, or load a whole set.
.")

if(BUILD_SHARED_LIBS)
  set(CPACK_COMPONENTS_ALL runtime dev)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${velnora_runtime_package})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # A shlibs file, and the ldconfig trigger that goes with a shared library.
  # The soname changes with every ABI break, so any later release with the
  # same soname will do.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/triggers)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${velnora_summary}\n${velnora_details}\nThis package holds the shared library.")
  set(velnora_dev_depends DEPENDS runtime)
else()
  set(CPACK_COMPONENTS_ALL dev)
  set(velnora_dev_depends)
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${velnora_dev_package})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "${velnora_summary} (development files)\n${velnora_details}\nThis package holds the header, the CMake package, the pkg-config file and\nthe library to link against.")

include(CPack)
cpack_add_component(runtime DISPLAY_NAME "velnora shared library")
cpack_add_component(dev DISPLAY_NAME "velnora development files" ${velnora_dev_depends})
