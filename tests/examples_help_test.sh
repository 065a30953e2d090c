#!/usr/bin/env bash
# Every example program given answers --help and -h alike: its usage on
# stdout, beginning with the usage line, nothing on stderr, and exit 0,
# without starting anything (the timeout would tell).
# Usage: tests/examples_help_test.sh EXAMPLE...
set -euo pipefail
[ "$#" -gt 0 ] || { echo "usage: $0 EXAMPLE..." >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for example in "$@"; do
  for flag in --help -h; do
    status=0
    timeout 60 "$example" "$flag" >"$work/out" 2>"$work/err" </dev/null || status=$?
    first=$(head -n 1 "$work/out")
    if [ "$status" -ne 0 ] || [[ $first != "usage: $example "* ]] || [ -s "$work/err" ]; then
      echo "$example $flag: exit $status (expected 0, the usage on stdout, nothing on stderr)" >&2
      cat "$work/out" "$work/err" >&2
      exit 1
    fi
  done
  cmp -s <("$example" --help) <("$example" -h) ||
    { echo "$example: --help and -h answer differently" >&2; exit 1; }
  echo "$(basename "$example"): $(wc -l <"$work/out") lines of usage for --help and -h"
done
