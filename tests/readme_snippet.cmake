# Writes the README's endpoint snippet, the first ```cpp block under its
# "## Export to Prometheus" heading, to OUTPUT as it stands, but for its one
# `options.port = N;`, which becomes `options.port = 0;` so that a test
# serves it on a free port. Fails, naming the README, when the heading, the
# block or that one port line is not there. Run when the build is
# configured, and again whenever the README changes.
# Usage: cmake -DREADME=README.md -DOUTPUT=snippet.inc -P readme_snippet.cmake

set(heading "\n## Export to Prometheus\n")
file(READ "${README}" readme)
string(FIND "${readme}" "${heading}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README}: no \"## Export to Prometheus\" heading")
endif()
string(SUBSTRING "${readme}" ${at} -1 section)
# The section ends at the next heading of its level.
string(LENGTH "${heading}" heading_length)
string(SUBSTRING "${section}" ${heading_length} -1 rest)
string(FIND "${rest}" "\n## " next)
if(NOT next EQUAL -1)
  string(SUBSTRING "${rest}" 0 ${next} rest)
endif()
string(FIND "${rest}" "\n```cpp\n" open)
if(open EQUAL -1)
  message(FATAL_ERROR "${README}: no ```cpp block under \"## Export to Prometheus\"")
endif()
math(EXPR body_start "${open} + 8")
string(SUBSTRING "${rest}" ${body_start} -1 body)
string(FIND "${body}" "\n```" close)
if(close EQUAL -1)
  message(FATAL_ERROR "${README}: the ```cpp block under \"## Export to Prometheus\" never ends")
endif()
math(EXPR close "${close} + 1")
string(SUBSTRING "${body}" 0 ${close} snippet)

string(FIND "${snippet}" "options.port = " first)
string(FIND "${snippet}" "options.port = " last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "${README}: the endpoint snippet must set `options.port = N;` exactly once")
endif()
string(REGEX REPLACE "options\\.port = [0-9]+;" "options.port = 0;" served "${snippet}")
if(served STREQUAL snippet AND NOT snippet MATCHES "options\\.port = 0;")
  message(FATAL_ERROR "${README}: the endpoint snippet's port is not `options.port = N;`")
endif()

# Rewritten only when it changes, so that an unrelated README edit rebuilds
# nothing.
set(text "// From ${README}, its port set to 0; generated, do not edit.\n${served}")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" before)
  if(before STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
