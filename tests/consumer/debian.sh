#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian, installs them, builds
# and runs the consumers (the registry's and the exporters') against /usr
# three ways (find_package, pkg-config and plain -l flags), then purges the
# packages, on failure too. Needs root.
# Usage: tests/consumer/debian.sh WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
rm -rf "$1"
mkdir -p "$1"
work=$(cd "$1" && pwd)

label="packaged consumer"
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$here/common.sh"

# The README's commands: the deb preset, built into the work directory.
(cd "$source_dir" && cmake --preset deb -B "$work/velnora" >/dev/null)
cmake --build "$work/velnora" --target package >/dev/null
mapfile -t debs < <(find "$work/velnora" -maxdepth 1 -name '*.deb' | sort)
# One package per shared library, and the -dev package; CI builds the
# endpoint and the web configuration reader, so all six are there.
if [ "${#debs[@]}" -ne 6 ]; then
  echo "expected six packages, found: ${debs[*]}" >&2
  exit 1
fi
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Package Depends | tr '\n' ' ')"
done

# The -dev package depends on the package of every other library that its
# .pc files require (Requires and Requires.private, which pkg-config looks
# for either way) and that its CMake package looks for with
# find_dependency: each is found on this system (pkg-config --path), and
# the package that owns its .pc file must be among the Depends.
dev_deb=$(printf '%s\n' "${debs[@]}" | grep '/libvelnora-dev_')
mkdir -p "$work/dev-files"
dpkg-deb -x "$dev_deb" "$work/dev-files"
dev_depends=$(dpkg-deb -f "$dev_deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
mapfile -t required < <(find "$work/dev-files" -name '*.pc' -exec sed -n \
  's/^Requires\(\.private\)\?: *//p' {} + | tr ', ' '\n\n' | grep -E '^[A-Za-z]' |
  grep -v '^velnora' | sort -u)
mapfile -t looked_for < <(find "$work/dev-files" -name 'velnoraConfig.cmake' -exec sed -n \
  's/^ *find_dependency(\([^ )]*\).*/\1/p' {} + | grep -v '^Threads$' | sort -u)
for name in "${looked_for[@]}"; do
  lower=$(tr '[:upper:]' '[:lower:]' <<<"$name")
  printf '%s\n' "${required[@]}" | grep -qx "$lower" ||
    { echo "find_dependency($name) has no .pc requirement to check it by" >&2; exit 1; }
done
[ "${#required[@]}" -gt 0 ] || { echo "no requirement found in the .pc files" >&2; exit 1; }
for module in "${required[@]}"; do
  pc=$(pkg-config --path "$module") || { echo "$module.pc is not on this system" >&2; exit 1; }
  owner=$(dpkg-query -S "$pc" | sed 's/:.*//')
  if ! grep -qx "$owner" <<<"$dev_depends"; then
    echo "libvelnora-dev lacks a dependency on $owner, which holds $module.pc" >&2
    exit 1
  fi
done
echo "libvelnora-dev depends on the packages of ${required[*]}: $(
  for module in "${required[@]}"; do dpkg-query -S "$(pkg-config --path "$module")" | sed 's/:.*//'; done |
    tr '\n' ' ')"

# Errors and warnings fail; the warnings kept are explained in the README.
# Its scratch files go in the work directory, not /tmp, where it leaves them.
mkdir -p "$work/lintian-tmp"
TMPDIR="$work/lintian-tmp" lintian --fail-on error,warning --suppress-tags maintscript-calls-ldconfig "${debs[@]}"

packages=()
for deb in "${debs[@]}"; do
  packages+=("$(dpkg-deb -f "$deb" Package)")
done
purge() { apt-get purge -y "${packages[@]}" >/dev/null 2>&1 || true; }
trap purge EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y "${debs[@]}" >/dev/null

cmake -S "$here" -B "$work/find_package" -G Ninja >/dev/null
cmake --build "$work/find_package" >/dev/null
check find_package "$work/find_package/consumer"
check exporters-find_package "$work/find_package/exporters_consumer"
check web-config-find_package "$work/find_package/web_config_consumer"
check statsd-find_package "$work/find_package/statsd_consumer"

check_pkg_config pkg-config main.cpp velnora
check_pkg_config exporters-pkg-config exporters.cpp velnora-http
check_pkg_config web-config-pkg-config web_config.cpp velnora-web-config
check_pkg_config statsd-pkg-config statsd.cpp velnora-statsd

"${CXX:-c++}" -std=c++17 "$here/main.cpp" -o "$work/plain-consumer" -lvelnora
check "plain -lvelnora" "$work/plain-consumer"
"${CXX:-c++}" -std=c++17 "$here/exporters.cpp" -o "$work/plain-exporters" \
  -lvelnora-http -lvelnora-prometheus -lvelnora
check "exporters-plain -lvelnora-http" "$work/plain-exporters"
"${CXX:-c++}" -std=c++17 "$here/web_config.cpp" -o "$work/plain-web-config" \
  -lvelnora-web-config -lvelnora-http -lvelnora-prometheus -lvelnora
check "web-config-plain -lvelnora-web-config" "$work/plain-web-config"
"${CXX:-c++}" -std=c++17 "$here/statsd.cpp" -o "$work/plain-statsd" -lvelnora-statsd -lvelnora
check "statsd-plain -lvelnora-statsd" "$work/plain-statsd"

purge
trap - EXIT
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
    echo "$package is still installed after the purge" >&2
    exit 1
  fi
done
echo "packages purged: ${packages[*]}"
