# tkw's event stream (fast clock) and tkw-fleet: its rows and summaries with
# no process, and whole fleets through tkw-modem pseudo-terminals on the real
# clock. Those take both cores for minutes: they run alone.
find_program(TKW_FLEET_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TKW_FLEET_PYTHON)
  find_program(TKW_FLEET_PYTHON NAMES python3 REQUIRED)
endif()
# The sanitizer build's downloads are several times slower: eight at once
# cannot keep their timing there, so its fleet is smaller.
if(TKW_SANITIZE)
  set(TKW_FLEET_DEVICES 3)
else()
  set(TKW_FLEET_DEVICES 8)
endif()
foreach(group Events Summary Stop Fleet Watch)
  add_test(NAME tkw_fleet.${group}
    COMMAND ${TKW_FLEET_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/fleet/test_tkw_fleet.py -v ${group})
  set_tests_properties(tkw_fleet.${group} PROPERTIES
    TIMEOUT 900
    ENVIRONMENT "TKW_BINARY=$<TARGET_FILE:tkw>;TKW_FLEET_PROGRAM=${TKW_FLEET_PROGRAM};TKW_FLEET_DEVICES=${TKW_FLEET_DEVICES};TKW_CATALOGUE=${TKW_CATALOGUE_MODULE}")
endforeach()
set_tests_properties(tkw_fleet.Fleet tkw_fleet.Watch PROPERTIES RUN_SERIAL TRUE)
