# Firmware packages for the tests, made at build time by the project's own
# generator (generators/make_firmware.py) and packed by tkw-firmware, so that no
# image but the shipped one is committed:
#
#   shipped   payload/*.hex as they are
#   v240      the shipped layout, version V2.40, under a maker's file names
#   large     V3.00, a code image cut into six even chunks, a larger loader
#   small     V2.41, about 2 KB of code and 1 KB of loader
#   rejected  V2.42, small, with a loader whose own check fails
set(TKW_TEST_PACKAGES ${CMAKE_BINARY_DIR}/test_firmware)
set(TKW_MAKE_FIRMWARE ${CMAKE_SOURCE_DIR}/generators/make_firmware.py)
set(TKW_TEST_PACKAGE_MANIFESTS)

# tkw_test_package(<name> <version> <loader file> <code file> <make_firmware options>...)
function(tkw_test_package name version loader_name code_name)
  set(source ${TKW_TEST_PACKAGES}/${name}.source)
  set(package ${TKW_TEST_PACKAGES}/${name})
  add_custom_command(OUTPUT ${package}/manifest.txt
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${source} ${package}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${source}
    COMMAND ${TKW_TRACE_PYTHON} ${TKW_MAKE_FIRMWARE} --version ${version} ${ARGN} ${source}
    COMMAND ${CMAKE_COMMAND} -E rename ${source}/loader.hex ${source}/${loader_name}
    COMMAND ${CMAKE_COMMAND} -E rename ${source}/code.hex ${source}/${code_name}
    COMMAND tkw-firmware pack ${source}/${loader_name} ${source}/${code_name}
            "--name=ORVANE MODEM FIRMWARE" --version=${version} -o ${package}
    DEPENDS ${TKW_MAKE_FIRMWARE} tkw-firmware
    COMMENT "Test firmware package ${name}"
    VERBATIM)
  set(TKW_TEST_PACKAGE_MANIFESTS ${TKW_TEST_PACKAGE_MANIFESTS} ${package}/manifest.txt
      PARENT_SCOPE)
endfunction()

add_custom_command(OUTPUT ${TKW_TEST_PACKAGES}/shipped/manifest.txt
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TKW_TEST_PACKAGES}/shipped
  COMMAND tkw-firmware pack ${TKW_PAYLOAD_LOADER_HEX} ${TKW_PAYLOAD_CODE_HEX}
          "--name=ORVANE MODEM FIRMWARE" --version=V2.31 -o ${TKW_TEST_PACKAGES}/shipped
  DEPENDS ${TKW_PAYLOAD_LOADER_HEX} ${TKW_PAYLOAD_CODE_HEX} tkw-firmware
  COMMENT "Test firmware package shipped"
  VERBATIM)
list(APPEND TKW_TEST_PACKAGE_MANIFESTS ${TKW_TEST_PACKAGES}/shipped/manifest.txt)
tkw_test_package(v240 V2.40 ORVLDR.HEX MDM240.HEX)
tkw_test_package(large V3.00 loader.hex code.hex --code-size large --loader-size large)
tkw_test_package(small V2.41 loader.hex code.hex --code-size small --loader-size small)
tkw_test_package(rejected V2.42 loader.hex code.hex --code-size small --loader-size small
  --broken-loader-check)
add_custom_target(tkw_test_packages DEPENDS ${TKW_TEST_PACKAGE_MANIFESTS})

if(TARGET test_firmware)
  add_dependencies(test_firmware tkw_test_packages tkw-firmware)
  target_compile_definitions(test_firmware PRIVATE
    TKW_TEST_PACKAGES="${TKW_TEST_PACKAGES}"
    TKW_FIRMWARE_BINARY="$<TARGET_FILE:tkw-firmware>"
    TKW_VERSION="${PROJECT_VERSION}")
endif()

# -DTKW_FIRMWARE: a build folder of its own configured with a package, and
# the payload tables it converts (the programs' tables; building them all
# would take minutes). TKW.EXE takes the same setting (cmake/dos-exe.cmake).
add_test(NAME FirmwareBuildSetting
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DPACKAGE=${TKW_TEST_PACKAGES}/small
          -DWORK_DIR=${CMAKE_BINARY_DIR}/firmware_build_setting
          -P ${CMAKE_CURRENT_LIST_DIR}/check_build_setting.cmake)
set_tests_properties(FirmwareBuildSetting PROPERTIES TIMEOUT 300)
