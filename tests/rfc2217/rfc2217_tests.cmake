# tkw on a port behind a real ser2net, which the tests start themselves on
# loopback in front of tkw-modem's pseudo-terminal. The downloads keep wall
# time and take the real-clock lock; the fleet of eight takes both cores and
# runs alone; the refusals are over in seconds.
foreach(group Downloads Fleet Refusals)
  add_test(NAME tkw_rfc2217.${group}
    COMMAND ${TKW_FLEET_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/rfc2217/test_rfc2217.py -v ${group})
  set_tests_properties(tkw_rfc2217.${group} PROPERTIES
    TIMEOUT 1200
    ENVIRONMENT "TKW_BINARY=$<TARGET_FILE:tkw>;TKW_RECORDS_PROGRAM=${TKW_RECORDS_PROGRAM};TKW_FLEET_PROGRAM=${TKW_FLEET_PROGRAM}")
endforeach()
set_tests_properties(tkw_rfc2217.Downloads PROPERTIES RESOURCE_LOCK realclock)
set_tests_properties(tkw_rfc2217.Fleet PROPERTIES RESOURCE_LOCK realclock RUN_SERIAL TRUE)
set_tests_properties(tkw_rfc2217.Refusals PROPERTIES TIMEOUT 300)
