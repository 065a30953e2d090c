#!/usr/bin/env bash
# The README's complete program is examples/quickstart.cpp, byte for byte,
# and the built program prints what the README says it prints. Both blocks
# sit under the README's "## A complete program" heading: the first ```cpp
# block there is the program, the first ```text block after it its output.
# Usage: tests/readme_test.sh README QUICKSTART_SOURCE QUICKSTART_PROGRAM
set -euo pipefail
readme=$1 source=$2 program=$3
heading='## A complete program'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# block LANGUAGE: the first fenced block in LANGUAGE under the heading (for
# text, the first one after the program), printed as it stands.
block() {
  awk -v heading="$heading" -v language="$1" '
    $0 == heading { section = 1; next }
    section && /^## / { exit }
    section && !inside && $0 == "```cpp" { seen_cpp = 1 }
    section && !inside && $0 == "```" language && (language == "cpp" || seen_cpp) {
      inside = 1; found = 1; next
    }
    inside && $0 == "```" { exit }
    inside { print }
    END { if (!found) exit 1 }
  ' "$readme"
}

block cpp >"$work/program.cpp" || { echo "no \`\`\`cpp block under '$heading' in $readme" >&2; exit 1; }
block text >"$work/expected.txt" || {
  echo "no \`\`\`text block after the program under '$heading' in $readme" >&2
  exit 1
}
if ! cmp -s "$work/program.cpp" "$source"; then
  echo "the README's program differs from $source:" >&2
  diff -u "$source" "$work/program.cpp" >&2 || true
  exit 1
fi
echo "the README's program is $source ($(wc -l <"$source") lines)"

"$program" >"$work/output.txt"
if ! diff -u "$work/expected.txt" "$work/output.txt"; then
  echo "$program printed other text than the README shows" >&2
  exit 1
fi
echo "$program printed the README's $(wc -l <"$work/expected.txt") lines"
