# The protocol's facts for the Python programs and tests: tkw_catalogue_gen
# (generators/catalogue_gen.cpp) reads them from the C++ headers that hold them
# (status codes and messages, phases, guard bytes, the modem's faults and
# their outcomes) and writes the module tkw_catalogue.py beside tkw-trace and
# tkw-fleet in the build tree. Each of those programs imports it from the
# folder its script really lies in; installed, that is the package's data
# folder, which holds the scripts, the module and nothing of their callers'
# (tkw_install_python_program links the programs' names to the scripts).
add_executable(tkw_catalogue_gen ${CMAKE_SOURCE_DIR}/generators/catalogue_gen.cpp)
target_include_directories(tkw_catalogue_gen PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_features(tkw_catalogue_gen PRIVATE cxx_std_20)

set(TKW_CATALOGUE_MODULE ${CMAKE_BINARY_DIR}/tkw_catalogue.py)
add_custom_command(OUTPUT ${TKW_CATALOGUE_MODULE}
  COMMAND tkw_catalogue_gen ${TKW_CATALOGUE_MODULE}
  DEPENDS tkw_catalogue_gen
  COMMENT "Writing the protocol catalogue tkw_catalogue.py"
  VERBATIM)
add_custom_target(tkw_catalogue ALL DEPENDS ${TKW_CATALOGUE_MODULE})

include(GNUInstallDirs)
set(TKW_PYTHON_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/tkw/python)
install(FILES ${TKW_CATALOGUE_MODULE} DESTINATION ${TKW_PYTHON_INSTALL_DIR})

# tkw_install_python_program(<script.py> <program name>)
#
# Installs the script into the data folder beside the catalogue and the
# program's name in the programs' folder as a relative symbolic link to it.
function(tkw_install_python_program script name)
  get_filename_component(script_name ${script} NAME)
  install(PROGRAMS ${script} DESTINATION ${TKW_PYTHON_INSTALL_DIR})
  set(links ${CMAKE_BINARY_DIR}/install_links)
  file(MAKE_DIRECTORY ${links})
  file(RELATIVE_PATH target /${CMAKE_INSTALL_BINDIR} /${TKW_PYTHON_INSTALL_DIR}/${script_name})
  file(CREATE_LINK ${target} ${links}/${name} SYMBOLIC)
  install(FILES ${links}/${name} DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
