# tkw-fleet, a Python program: a copy under its installed name beside tkw in
# the build tree, so that it runs from there (and finds that tkw) as it does
# once installed.
set(TKW_FLEET_SCRIPT ${CMAKE_SOURCE_DIR}/tools/tkw_fleet.py)
set(TKW_FLEET_PROGRAM ${CMAKE_BINARY_DIR}/tkw-fleet)
configure_file(${TKW_FLEET_SCRIPT} ${TKW_FLEET_PROGRAM} COPYONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
