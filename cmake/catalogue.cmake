# The protocol's facts for the Python programs and tests: tkw_catalogue_gen
# (tools/catalogue_gen.cpp) reads them from the C++ headers that hold them
# (status codes and messages, phases, guard bytes, the modem's faults and
# their outcomes) and writes the module tkw_catalogue.py beside tkw-trace and
# tkw-fleet in the build tree, where cmake/python.cmake copies the Python
# tree beside it and installs it with that tree.
add_executable(tkw_catalogue_gen ${CMAKE_SOURCE_DIR}/tools/catalogue_gen.cpp)
target_include_directories(tkw_catalogue_gen PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_features(tkw_catalogue_gen PRIVATE cxx_std_20)

set(TKW_CATALOGUE_MODULE ${CMAKE_BINARY_DIR}/tkw_catalogue.py)
add_custom_command(OUTPUT ${TKW_CATALOGUE_MODULE}
  COMMAND tkw_catalogue_gen ${TKW_CATALOGUE_MODULE}
  DEPENDS tkw_catalogue_gen
  COMMENT "Writing the protocol catalogue tkw_catalogue.py"
  VERBATIM)
add_custom_target(tkw_catalogue ALL DEPENDS ${TKW_CATALOGUE_MODULE})
