# tkw-trace, a Python program: the entry script under its installed name
# beside tkw in the build tree, and its package (tkw_trace/) beside it, so
# that it runs from there as it does once installed. An edit of a module
# brings the copy up to date at the next build.
#
# Installed, the script is in the binaries' folder and the package in
# ${CMAKE_INSTALL_DATADIR}/tkw/python; the script's copy for installing
# names that folder relative to itself, so that an unpacked package runs
# wherever it is.
include(GNUInstallDirs)
set(TKW_TRACE_SCRIPT ${CMAKE_SOURCE_DIR}/tools/tkw-trace)
set(TKW_TRACE_PROGRAM ${CMAKE_BINARY_DIR}/tkw-trace)
set(TKW_PYTHON_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/tkw/python)
file(GLOB TKW_TRACE_MODULES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/tkw_trace/*.py)

set(TKW_TRACE_MODULES_DIR .)
configure_file(${TKW_TRACE_SCRIPT} ${TKW_TRACE_PROGRAM} @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
foreach(module ${TKW_TRACE_MODULES})
  get_filename_component(name ${module} NAME)
  configure_file(${module} ${CMAKE_BINARY_DIR}/tkw_trace/${name} COPYONLY)
endforeach()

file(RELATIVE_PATH TKW_TRACE_MODULES_DIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_DATADIR}/tkw/python)
configure_file(${TKW_TRACE_SCRIPT} ${CMAKE_BINARY_DIR}/for-install/tkw-trace @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/for-install/tkw-trace DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TKW_TRACE_MODULES} DESTINATION ${TKW_PYTHON_INSTALL_DIR}/tkw_trace)
