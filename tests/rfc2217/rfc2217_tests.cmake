# tkw on a port behind a real ser2net, which the tests start themselves on
# loopback in front of tkw-modem's pseudo-terminal. The downloads keep wall
# time and take the real-clock lock; the refusals are over in seconds.
add_test(NAME tkw_rfc2217.Downloads
  COMMAND ${TKW_FLEET_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/rfc2217/test_rfc2217.py -v Downloads)
set_tests_properties(tkw_rfc2217.Downloads PROPERTIES TIMEOUT 1200 RESOURCE_LOCK realclock)
add_test(NAME tkw_rfc2217.Refusals
  COMMAND ${TKW_FLEET_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/rfc2217/test_rfc2217.py -v Refusals)
set_tests_properties(tkw_rfc2217.Refusals PROPERTIES TIMEOUT 300)
foreach(group Downloads Refusals)
  set_tests_properties(tkw_rfc2217.${group} PROPERTIES
    ENVIRONMENT "TKW_BINARY=$<TARGET_FILE:tkw>;TKW_RECORDS_PROGRAM=${TKW_RECORDS_PROGRAM};TKW_FLEET_PROGRAM=${TKW_FLEET_PROGRAM}")
endforeach()
