# The records of downloads on a real SQLite file and a real PostgreSQL
# server the tests start themselves (a throw-away cluster on a Unix socket in
# a temporary folder): the stores alone, and whole fleets of fast-clock tkw
# runs recorded in them.
foreach(group Stores Delivery Reading Fleets)
  add_test(NAME tkw_records.${group}
    COMMAND ${TKW_FLEET_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/records/test_tkw_records.py -v ${group})
  set_tests_properties(tkw_records.${group} PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "TKW_BINARY=$<TARGET_FILE:tkw>;TKW_FLEET_PROGRAM=${TKW_FLEET_PROGRAM};TKW_RECORDS_PROGRAM=${TKW_RECORDS_PROGRAM};TKW_CATALOGUE=${TKW_CATALOGUE_MODULE}")
endforeach()
