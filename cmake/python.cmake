# The Python programs (tkw-trace, tkw-fleet, tkw-records) and their one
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
# The boot disk's runner is a developer's aid beside the tree, no part of
# what the package installs.
set(TKW_PYTHON_NOT_INSTALLED tkw_boot.py)

file(GLOB_RECURSE TKW_PYTHON_MODULES CONFIGURE_DEPENDS RELATIVE ${TKW_PYTHON_SOURCE_DIR}
     ${TKW_PYTHON_SOURCE_DIR}/*.py)
foreach(module ${TKW_PYTHON_MODULES})
  configure_file(${TKW_PYTHON_SOURCE_DIR}/${module} ${CMAKE_BINARY_DIR}/${module} COPYONLY)
  if(NOT module IN_LIST TKW_PYTHON_NOT_INSTALLED)
    get_filename_component(folder ${module} DIRECTORY)
    install(FILES ${TKW_PYTHON_SOURCE_DIR}/${module} DESTINATION ${TKW_PYTHON_INSTALL_DIR}/${folder})
  endif()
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
set(TKW_TRACE_PROGRAM ${CMAKE_BINARY_DIR}/tkw-trace)
set(TKW_FLEET_PROGRAM ${CMAKE_BINARY_DIR}/tkw-fleet)
set(TKW_RECORDS_PROGRAM ${CMAKE_BINARY_DIR}/tkw-records)
