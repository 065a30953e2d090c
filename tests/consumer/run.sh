#!/usr/bin/env bash
# Builds and runs the consumer three ways against velnora built with the given
# extra CMake arguments: find_package against a staged install,
# add_subdirectory of the source tree, and pkg-config against the same
# install. Usage: tests/consumer/run.sh WORK_DIR [CMAKE_ARG...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
rm -rf "$1"
mkdir -p "$1"
work=$(cd "$1" && pwd)
shift

check() {
  local how=$1 expected=$here/expected.txt
  shift
  case $how in exporters*) expected=$here/exporters_expected.txt ;; esac
  local out="$work/$how.out"
  "$@" >"$out"
  if ! diff -u "$expected" "$out"; then
    echo "consumer via $how printed the wrong text" >&2
    exit 1
  fi
  echo "consumer via $how: $(tr '\n' ' ' <"$out")"
}

cmake -S "$source_dir" -B "$work/velnora" -G Ninja -DBUILD_TESTING=OFF \
  -DVELNORA_BUILD_DEMO=OFF "$@" >/dev/null
cmake --build "$work/velnora" >/dev/null
# Configured for the default prefix, installed to another: nothing in the
# package may point back at the first.
cmake --install "$work/velnora" --prefix "$work/stage" >/dev/null
libdir=$(find "$work/stage" -name 'libvelnora.*' -printf '%h\n' | head -n 1)
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

cmake -S "$here" -B "$work/find_package" -G Ninja -DCMAKE_PREFIX_PATH="$work/stage" "$@" >/dev/null
cmake --build "$work/find_package" >/dev/null
check find_package "$work/find_package/consumer"
# velnora::http is there when velnora found Boost and zlib; CI installs both.
exporters=false
if [ -x "$work/find_package/exporters_consumer" ]; then
  exporters=true
  check exporters-find_package "$work/find_package/exporters_consumer"
fi

# Before 1.0 every minor release may break the API: asking for 0.2 must
# refuse the 0.1 install.
if cmake -S "$here" -B "$work/find_package-0.2" -G Ninja -DCMAKE_PREFIX_PATH="$work/stage" \
  -DVELNORA_WANTED_VERSION=0.2 "$@" >"$work/find_package-0.2.log" 2>&1; then
  echo "find_package(velnora 0.2) accepted the 0.1 install" >&2
  exit 1
fi
if ! grep -q 'velnoraConfig.cmake, version: 0.1' "$work/find_package-0.2.log"; then
  cat "$work/find_package-0.2.log" >&2
  echo "find_package(velnora 0.2) failed, but not for the version" >&2
  exit 1
fi
echo "find_package(velnora 0.2): refused the 0.1 install"

cmake -S "$here" -B "$work/add_subdirectory" -G Ninja -DVELNORA_SOURCE_DIR="$source_dir" "$@" >/dev/null
cmake --build "$work/add_subdirectory" >/dev/null
check add_subdirectory "$work/add_subdirectory/consumer"
if $exporters; then
  check exporters-add_subdirectory "$work/add_subdirectory/exporters_consumer"
fi

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046 # the flags are meant to split
"${CXX:-c++}" -std=c++17 $(pkg-config --cflags velnora) "$here/main.cpp" -o "$work/pkg-config-consumer" \
  $(pkg-config --libs velnora)
check pkg-config "$work/pkg-config-consumer"

if $exporters; then
  # shellcheck disable=SC2046 # the flags are meant to split
  "${CXX:-c++}" -std=c++17 $(pkg-config --cflags velnora-http) "$here/exporters.cpp" \
    -o "$work/pkg-config-exporters" $(pkg-config --libs velnora-http)
  check exporters-pkg-config "$work/pkg-config-exporters"
fi
