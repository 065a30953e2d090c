# velnora_forward_header(NAME SOURCE): offers <velnora/NAME> in the build
# tree as a one-line header that includes SOURCE, so that code built against
# the build tree includes what an install holds at the same path. The file
# is rewritten only when its text changes, so reconfiguring rebuilds nothing.
function(velnora_forward_header name source)
  set(header ${VELNORA_BUILD_INCLUDE_DIR}/velnora/${name})
  set(text "#include \"${source}\"\n")
  set(old "")
  if(EXISTS ${header})
    file(READ ${header} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${header} "${text}")
  endif()
endfunction()
