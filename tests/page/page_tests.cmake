# tkw-station's page: its files as served (quick), then the build tree's
# tkw-station on the fast clock under headless Chromium driven through
# chromedriver (Operator), and two stations recording into a throw-away
# PostgreSQL server (Supervisor). Screenshots go into the build tree.
foreach(group Files Operator Supervisor)
  add_test(NAME tkw_page.${group}
    COMMAND ${TKW_FLEET_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/page/test_tkw_page.py -v ${group})
  set_tests_properties(tkw_page.${group} PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "TKW_BINARY=$<TARGET_FILE:tkw>;TKW_STATION_PROGRAM=${TKW_STATION_PROGRAM};TKW_FLEET_PROGRAM=${TKW_FLEET_PROGRAM};TKW_RECORDS_PROGRAM=${TKW_RECORDS_PROGRAM};TKW_CATALOGUE=${TKW_CATALOGUE_MODULE};TKW_PAGE_SHOTS=${CMAKE_BINARY_DIR}/page-shots")
endforeach()
