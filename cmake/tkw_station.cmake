# tkw-station and its package tkw_station/ (python/): the entry script under
# its installed name beside tkw in the build tree and the package beside it,
# as for tkw-records, so that it runs from there (and finds that tkw, the
# fleet and the records) as it does once installed.
include(GNUInstallDirs)
set(TKW_STATION_SCRIPT ${CMAKE_SOURCE_DIR}/python/bin/tkw-station)
set(TKW_STATION_PROGRAM ${CMAKE_BINARY_DIR}/tkw-station)
file(GLOB TKW_STATION_MODULES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/tkw_station/*.py)

set(TKW_STATION_MODULES_DIR .)
configure_file(${TKW_STATION_SCRIPT} ${TKW_STATION_PROGRAM} @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
foreach(module ${TKW_STATION_MODULES})
  get_filename_component(name ${module} NAME)
  configure_file(${module} ${CMAKE_BINARY_DIR}/tkw_station/${name} COPYONLY)
endforeach()

file(RELATIVE_PATH TKW_STATION_MODULES_DIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_DATADIR}/tkw/python)
configure_file(${TKW_STATION_SCRIPT} ${CMAKE_BINARY_DIR}/for-install/tkw-station @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/for-install/tkw-station DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TKW_STATION_MODULES} DESTINATION ${CMAKE_INSTALL_DATADIR}/tkw/python/tkw_station)
