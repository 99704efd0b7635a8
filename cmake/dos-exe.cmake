# TKW.EXE and VECTORS.EXE beside the host build (in <build>/dos, with the DOS
# toolchain), for the tests that run them in DOSBox (tests/dos/), and the boot
# disk tkw-boot.img for those that boot it in QEMU and Bochs (tests/boot/).
include(ExternalProject)

set(TKW_DOS_BINARY_DIR ${CMAKE_BINARY_DIR}/dos)
ExternalProject_Add(tkw_dos
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${TKW_DOS_BINARY_DIR}
  PREFIX ${CMAKE_BINARY_DIR}/dos-project
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/dos-toolchain.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DTKW_PAYLOAD_CONVERTER=$<TARGET_FILE:tkw_payload_convert>
    -DTKW_FIRMWARE=${TKW_FIRMWARE_PACKAGE}
  DEPENDS tkw_payload_convert
  # The DOS build's own dependencies decide what is out of date.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${TKW_DOS_BINARY_DIR}/TKW.EXE ${TKW_DOS_BINARY_DIR}/VECTORS.EXE
                   ${TKW_DOS_BINARY_DIR}/tkw-boot.img)

if(TARGET test_dos)
  find_program(TKW_DOSBOX dosbox)
  if(NOT TKW_DOSBOX)
    # The tests say so when they run; tools/setup.sh installs it.
    set(TKW_DOSBOX dosbox)
  endif()
  add_dependencies(test_dos tkw_dos tkw-modem)
  target_link_libraries(test_dos PRIVATE tkw_payload_tools)
  target_compile_definitions(test_dos PRIVATE
    TKW_DOS_EXE="${TKW_DOS_BINARY_DIR}/TKW.EXE"
    TKW_DOS_VECTORS_EXE="${TKW_DOS_BINARY_DIR}/VECTORS.EXE"
    TKW_DOSBOX="${TKW_DOSBOX}"
    TKW_MODEM_BINARY="$<TARGET_FILE:tkw-modem>"
    TKW_PAYLOAD_CODE_HEX="${CMAKE_SOURCE_DIR}/payload/code.hex")
  # Each test runs a DOSBox of its own against a modem on the wall clock:
  # never beside another real-clock download, so that neither starves the
  # other of the processor.
  # The properties go onto the discovered tests once ctest has read them.
  # Keep the names in step with tests/dos/dos_program_test.cpp.
  set(TKW_DOS_TESTS
    DosProgram.SwitchesAndUsageMatchTheHostBuild
    DosProgram.QuietDownloadSucceedsAndLeavesTheMachineAsFound
    DosProgram.ImageTheModemRejectsEndsWithItsStatusAndLeavesTheMachineAsFound
    DosProgram.OneDosBoxSessionDownloadsTwiceThroughOneModem)
  set(properties_file ${CMAKE_BINARY_DIR}/dos_test_properties.cmake)
  file(WRITE ${properties_file}
    "set_tests_properties(${TKW_DOS_TESTS} PROPERTIES RESOURCE_LOCK realclock TIMEOUT 400)\n")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR}/tests APPEND PROPERTY
    TEST_INCLUDE_FILES ${properties_file})
endif()
