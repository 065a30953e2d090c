#!/usr/bin/env bash
# The README and the pages in docs/ name this release, so that a reader who
# copies a line gets what the build makes: every `find_package(velnora X.Y`
# names project(VERSION)'s MAJOR.MINOR, and every versioned Debian package
# name (`libvelnora0.3`, `libvelnora-http0.3`, ...) and soname
# (`libvelnora.so.0.3`) names the soversion that CMakeLists.txt gives the
# libraries: MAJOR.MINOR before 1.0, MAJOR from then on (a soname may also
# carry the whole version, as the library's file does). Each stale one is
# reported as FILE:LINE. CHANGELOG.md is not read: it names old releases on
# purpose.
# Usage: tests/docs_versions_test.sh [SOURCE_DIR]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

version=$(sed -n 's/^project(velnora VERSION \([0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\)[ )].*/\1/p' \
  CMakeLists.txt)
if [ -z "$version" ]; then
  echo "CMakeLists.txt: no project(velnora VERSION MAJOR.MINOR.PATCH ...) line" >&2
  exit 1
fi
IFS=. read -r major minor _ <<<"$version"
if [ "$major" -eq 0 ]; then soversion=$major.$minor; else soversion=$major; fi

files=(README.md docs/*.md)
awk -v version="$version" -v major_minor="$major.$minor" -v soversion="$soversion" '
  # check(PATTERN, PREFIX, WANTED, ALSO): every match of PATTERN on this
  # line, its version being what follows PREFIX, must be WANTED (or ALSO,
  # when given); the version of a find_package line is compared in its
  # first two parts.
  function check(pattern, prefix, wanted, also,    rest, found, at, named) {
    rest = $0
    while (match(rest, pattern)) {
      found = substr(rest, RSTART, RLENGTH)
      rest = substr(rest, RSTART + RLENGTH)
      match(found, prefix)
      named = substr(found, RSTART + RLENGTH)
      if (prefix ~ /find_package/ && match(named, /^[0-9]+\.[0-9]+/)) {
        named = substr(named, 1, RLENGTH)
      }
      checked++
      if (named != wanted && (also == "" || named != also)) {
        printf "%s:%d: \"%s\" names %s; this release (project(VERSION %s) in CMakeLists.txt) is %s\n",
          FILENAME, FNR, found, named, version, wanted >"/dev/stderr"
        stale++
      }
    }
  }
  {
    check("find_package\\(velnora [0-9]+(\\.[0-9]+)*", "find_package\\(velnora ", major_minor, "")
    check("libvelnora(-[a-z]+)*\\.so\\.[0-9]+(\\.[0-9]+)*", "^libvelnora(-[a-z]+)*\\.so\\.",
          soversion, version)
    check("libvelnora(-[a-z]+)*[0-9]+(\\.[0-9]+)*", "^libvelnora(-[a-z]+)*", soversion, "")
  }
  END {
    if (checked == 0) {
      print "no find_package line, package name or soname found: the patterns no longer match the docs" >"/dev/stderr"
      exit 1
    }
    if (stale > 0) {
      printf "%d of %d versioned names are stale: name %s (find_package) and %s (packages, sonames)\n",
        stale, checked, major_minor, soversion >"/dev/stderr"
      exit 1
    }
    printf "%d versioned names in %d files name this release, %s\n", checked, ARGC - 1, version
  }
' "${files[@]}"
