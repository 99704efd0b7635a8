# The Python programs (tkw-trace, tkw-fleet, tkw-records, tkw-station) and their one
# importable tree, python/. In the build tree every module and package of it
# lies beside the generated catalogue (tkw_catalogue.py) and each program's
# launcher beside tkw, so that the programs run from there (and find that
# tkw) as they do once installed. An edit of a module brings the copy up to
# date at the next build.
#
# Installed, the launchers are in the binaries' folder and the tree in
# ${CMAKE_INSTALL_DATADIR}/tkw/python, beside the catalogue; each launcher's
# copy for installing names that folder relative to itself, so that an
# unpacked package runs wherever it is.
include(GNUInstallDirs)
set(TKW_PYTHON_SOURCE_DIR ${CMAKE_SOURCE_DIR}/python)
set(TKW_PYTHON_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/tkw/python)

# The station's page (HTML, CSS, JavaScript, its icon) goes with its package.
file(GLOB_RECURSE TKW_PYTHON_MODULES CONFIGURE_DEPENDS RELATIVE ${TKW_PYTHON_SOURCE_DIR}
     ${TKW_PYTHON_SOURCE_DIR}/*.py ${TKW_PYTHON_SOURCE_DIR}/tkw_station/page/*)
foreach(module ${TKW_PYTHON_MODULES})
  configure_file(${TKW_PYTHON_SOURCE_DIR}/${module} ${CMAKE_BINARY_DIR}/${module} COPYONLY)
  get_filename_component(folder ${module} DIRECTORY)
  install(FILES ${TKW_PYTHON_SOURCE_DIR}/${module} DESTINATION ${TKW_PYTHON_INSTALL_DIR}/${folder})
endforeach()
install(FILES ${TKW_CATALOGUE_MODULE} DESTINATION ${TKW_PYTHON_INSTALL_DIR})

# tkw_python_program(<name>)
#
# The launcher python/bin/<name>: its copy beside tkw in the build tree
# finds the tree in its own folder; the installed one, relative to itself.
function(tkw_python_program name)
  set(launcher ${TKW_PYTHON_SOURCE_DIR}/bin/${name})
  set(TKW_PYTHON_MODULES_DIR .)
  configure_file(${launcher} ${CMAKE_BINARY_DIR}/${name} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
  file(RELATIVE_PATH TKW_PYTHON_MODULES_DIR ${CMAKE_INSTALL_FULL_BINDIR}
       ${CMAKE_INSTALL_FULL_DATADIR}/tkw/python)
  configure_file(${launcher} ${CMAKE_BINARY_DIR}/for-install/${name} @ONLY)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/for-install/${name} DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

tkw_python_program(tkw-trace)
tkw_python_program(tkw-fleet)
tkw_python_program(tkw-records)
tkw_python_program(tkw-station)
set(TKW_TRACE_PROGRAM ${CMAKE_BINARY_DIR}/tkw-trace)
set(TKW_FLEET_PROGRAM ${CMAKE_BINARY_DIR}/tkw-fleet)
set(TKW_RECORDS_PROGRAM ${CMAKE_BINARY_DIR}/tkw-records)
set(TKW_STATION_PROGRAM ${CMAKE_BINARY_DIR}/tkw-station)
