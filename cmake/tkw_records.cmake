# tkw-records and its package tkw_records/, which tkw-fleet imports too: the
# entry script under its installed name beside tkw in the build tree and the
# package beside it, as for tkw-trace, so that both programs run from there as
# they do once installed. An edit of a module brings the copy up to date at
# the next build.
#
# Installed, the script is in the binaries' folder and the package in
# ${CMAKE_INSTALL_DATADIR}/tkw/python, beside tkw-fleet's script.
include(GNUInstallDirs)
set(TKW_RECORDS_SCRIPT ${CMAKE_SOURCE_DIR}/tools/tkw-records)
set(TKW_RECORDS_PROGRAM ${CMAKE_BINARY_DIR}/tkw-records)
file(GLOB TKW_RECORDS_MODULES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/tkw_records/*.py)

set(TKW_RECORDS_MODULES_DIR .)
configure_file(${TKW_RECORDS_SCRIPT} ${TKW_RECORDS_PROGRAM} @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
foreach(module ${TKW_RECORDS_MODULES})
  get_filename_component(name ${module} NAME)
  configure_file(${module} ${CMAKE_BINARY_DIR}/tkw_records/${name} COPYONLY)
endforeach()

file(RELATIVE_PATH TKW_RECORDS_MODULES_DIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_DATADIR}/tkw/python)
configure_file(${TKW_RECORDS_SCRIPT} ${CMAKE_BINARY_DIR}/for-install/tkw-records @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/for-install/tkw-records DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TKW_RECORDS_MODULES} DESTINATION ${CMAKE_INSTALL_DATADIR}/tkw/python/tkw_records)
