# tkw-station: its slots file, a slot's life and its HTTP interface with a
# fake supervisor (quick), then the build tree's tkw-station running fast-clock
# tkw downloads recorded in SQLite (Downloads: eight at once, alone).
foreach(group Slots Life Interface Service Downloads)
  add_test(NAME tkw_station.${group}
    COMMAND ${TKW_FLEET_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/station/test_tkw_station.py -v ${group})
  set_tests_properties(tkw_station.${group} PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "TKW_BINARY=$<TARGET_FILE:tkw>;TKW_STATION_PROGRAM=${TKW_STATION_PROGRAM};TKW_FLEET_PROGRAM=${TKW_FLEET_PROGRAM};TKW_RECORDS_PROGRAM=${TKW_RECORDS_PROGRAM};TKW_CATALOGUE=${TKW_CATALOGUE_MODULE}")
endforeach()
set_tests_properties(tkw_station.Downloads PROPERTIES RUN_SERIAL TRUE)
