#!/usr/bin/env bash
# Builds and runs the consumer three ways against velnora built with the given
# extra CMake arguments: find_package against a staged install,
# add_subdirectory of the source tree (with the exporters off, on but not
# linked, and on and linked), and pkg-config against the same install. Usage: tests/consumer/run.sh WORK_DIR [CMAKE_ARG...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
rm -rf "$1"
mkdir -p "$1"
work=$(cd "$1" && pwd)
shift

label="consumer"
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$here/common.sh"

cmake -S "$source_dir" -B "$work/velnora" -G Ninja -DBUILD_TESTING=OFF \
  -DVELNORA_BUILD_DEMO=OFF "$@" >/dev/null
cmake --build "$work/velnora" >/dev/null
# Configured for the default prefix, installed to another: nothing in the
# package may point back at the first.
cmake --install "$work/velnora" --prefix "$work/stage" >/dev/null
# The internal headers sit under include/velnora/internal/, apart from the
# interface's.
test -f "$work/stage/include/velnora/internal/name_table.h"
if [ -e "$work/stage/include/velnora/name_table.h" ]; then
  echo "the install puts name_table.h beside the interface's headers" >&2
  exit 1
fi
libdir=$(find "$work/stage" -name 'libvelnora.*' -printf '%h\n' | head -n 1)
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

# The release being built, major.minor, and the next minor one.
release=$(sed -n 's/^project(velnora VERSION \([0-9]*\)\.\([0-9]*\)\..*/\1.\2/p' \
  "$source_dir/CMakeLists.txt")
next_release="${release%.*}.$((${release#*.} + 1))"

cmake -S "$here" -B "$work/find_package" -G Ninja -DCMAKE_PREFIX_PATH="$work/stage" \
  -DVELNORA_WANTED_VERSION="$release" "$@" >/dev/null
cmake --build "$work/find_package" >/dev/null
check find_package "$work/find_package/consumer"
# velnora::http is there when velnora found Boost and zlib; CI installs both.
exporters=false
if [ -x "$work/find_package/exporters_consumer" ]; then
  exporters=true
  check exporters-find_package "$work/find_package/exporters_consumer"
fi
# velnora::statsd is there whenever the exporters are.
check statsd-find_package "$work/find_package/statsd_consumer"
# velnora::web_config is there when velnora found yaml-cpp too; CI installs it.
web_config=false
if [ -x "$work/find_package/web_config_consumer" ]; then
  web_config=true
  check web-config-find_package "$work/find_package/web_config_consumer"
fi

# Before 1.0 every minor release may break the API: asking for the next
# minor release must refuse this one's install.
if cmake -S "$here" -B "$work/find_package-next" -G Ninja -DCMAKE_PREFIX_PATH="$work/stage" \
  -DVELNORA_WANTED_VERSION="$next_release" "$@" >"$work/find_package-next.log" 2>&1; then
  echo "find_package(velnora $next_release) accepted the $release install" >&2
  exit 1
fi
if ! grep -q "velnoraConfig.cmake, version: $release" "$work/find_package-next.log"; then
  cat "$work/find_package-next.log" >&2
  echo "find_package(velnora $next_release) failed, but not for the version" >&2
  exit 1
fi
echo "find_package(velnora $next_release): refused the $release install"

# As a subproject velnora builds what its parent links. With the exporters
# off (the default there) it looks for none of their dependencies and
# compiles none of them; turned on, it looks for them, and compiles those
# the parent links only.
# looked_for DIR: whether the configure in DIR looked for a dependency of
# the exporters.
looked_for() {
  grep -Eq '^(Boost_DIR|ZLIB_INCLUDE_DIR|OPENSSL_INCLUDE_DIR|VELNORA_HAVE_CRYPT_H|yaml-cpp_DIR)[:=]' \
    "$1/CMakeCache.txt"
}
# exporters_compiled DIR: what the build in DIR compiled of the exporters.
exporters_compiled() {
  find "$1/velnora/exporters" -name '*.o' -printf '%f\n' 2>/dev/null | sort | tr '\n' ' '
}
cmake -S "$here" -B "$work/add_subdirectory" -G Ninja -DVELNORA_SOURCE_DIR="$source_dir" "$@" >/dev/null
cmake --build "$work/add_subdirectory" >/dev/null
check add_subdirectory "$work/add_subdirectory/consumer"
if looked_for "$work/add_subdirectory" || [ -n "$(exporters_compiled "$work/add_subdirectory")" ]; then
  echo "add_subdirectory: velnora looked for or compiled its exporters, which are off" >&2
  exit 1
fi
echo "add_subdirectory: no exporter looked for or compiled"

dir=$work/add_subdirectory-exporters-unlinked
cmake -S "$here" -B "$dir" -G Ninja -DVELNORA_SOURCE_DIR="$source_dir" -DVELNORA_BUILD_EXPORTERS=ON \
  -DVELNORA_CONSUMER_EXPORTERS=OFF "$@" >/dev/null
cmake --build "$dir" >/dev/null
check add_subdirectory-exporters-unlinked "$dir/consumer"
if ! looked_for "$dir" || [ -n "$(exporters_compiled "$dir")" ]; then
  echo "add_subdirectory with the exporters on but not linked: looked for them: $(looked_for "$dir" &&
    echo yes || echo no); compiled: $(exporters_compiled "$dir")" >&2
  exit 1
fi
echo "add_subdirectory with the exporters on, linking only velnora::metrics: none compiled"

dir=$work/add_subdirectory-exporters
cmake -S "$here" -B "$dir" -G Ninja -DVELNORA_SOURCE_DIR="$source_dir" -DVELNORA_BUILD_EXPORTERS=ON \
  "$@" >/dev/null
cmake --build "$dir" >/dev/null
check add_subdirectory-exporters "$dir/consumer"
if $exporters; then
  check exporters-add_subdirectory "$dir/exporters_consumer"
fi
check statsd-add_subdirectory "$dir/statsd_consumer"
if $web_config; then
  check web-config-add_subdirectory "$dir/web_config_consumer"
fi

export PKG_CONFIG_PATH="$libdir/pkgconfig"
check_pkg_config pkg-config main.cpp velnora
if $exporters; then
  check_pkg_config exporters-pkg-config exporters.cpp velnora-http
fi
check_pkg_config statsd-pkg-config statsd.cpp velnora-statsd
if $web_config; then
  check_pkg_config web-config-pkg-config web_config.cpp velnora-web-config
fi
