# shellcheck shell=bash
# Helpers of run.sh and debian.sh, which set `here` (this directory), `work`
# (their work directory) and `label` (how their messages name the consumer)
# before sourcing this file.

# check HOW COMMAND...: runs COMMAND, a consumer built HOW, whose output must
# be the expected text (the exporters' own text for an exporters-* HOW, the
# web configuration reader's for a web-config-* HOW, the StatsD reporter's
# for a statsd-* HOW).
check() {
  local how=$1 expected=$here/expected.txt
  shift
  case $how in
    exporters*) expected=$here/exporters_expected.txt ;;
    web-config*) expected=$here/web_config_expected.txt ;;
    statsd*) expected=$here/statsd_expected.txt ;;
  esac
  local out="$work/$how.out"
  "$@" >"$out"
  if ! diff -u "$expected" "$out"; then
    echo "$label via $how printed the wrong text" >&2
    exit 1
  fi
  echo "$label via $how: $(tr '\n' ' ' <"$out")"
}

# check_pkg_config HOW SOURCE PACKAGE: compiles SOURCE with the flags that
# pkg-config gives for PACKAGE, then checks the program as HOW.
check_pkg_config() {
  local how=$1 source=$here/$2 package=$3
  # shellcheck disable=SC2046 # the flags are meant to split
  "${CXX:-c++}" -std=c++17 $(pkg-config --cflags "$package") "$source" -o "$work/$how" \
    $(pkg-config --libs "$package")
  check "$how" "$work/$how"
}
