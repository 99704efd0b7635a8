# The tkw-trace tests make their traces with the tkw under test, on the fast
# clock, and read them with the build tree's tkw-trace. Debian's python3
# holds the plotting library the pictures need.
find_program(TKW_TRACE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TKW_TRACE_PYTHON)
  find_program(TKW_TRACE_PYTHON NAMES python3 REQUIRED)
endif()
foreach(group Summaries Faults Parsing Pictures)
  add_test(NAME tkw_trace.${group}
    COMMAND ${TKW_TRACE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/trace/test_tkw_trace.py -v ${group})
  set_tests_properties(tkw_trace.${group} PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "TKW_BINARY=$<TARGET_FILE:tkw>;TKW_TRACE_PROGRAM=${TKW_TRACE_PROGRAM};TKW_CATALOGUE=${TKW_CATALOGUE_MODULE}")
endforeach()
