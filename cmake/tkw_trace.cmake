# tkw-trace, a Python program: a copy under its installed name beside tkw in
# the build tree, so that it runs from there as it does once installed. An
# edit of the script brings the copy up to date at the next build.
set(TKW_TRACE_SCRIPT ${CMAKE_SOURCE_DIR}/tools/tkw_trace.py)
set(TKW_TRACE_PROGRAM ${CMAKE_BINARY_DIR}/tkw-trace)
configure_file(${TKW_TRACE_SCRIPT} ${TKW_TRACE_PROGRAM} COPYONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
tkw_install_python_program(${TKW_TRACE_SCRIPT} tkw-trace)
