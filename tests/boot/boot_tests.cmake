# The boot disk (tkw-boot.img, made beside TKW.EXE) on QEMU and on Bochs,
# against tkw-modem on the wall clock, through targets/boot/tkw_boot.py. Each test
# that boots boots once; those hold the real-clock lock, and the release run
# alone has them all (the emulators run no sanitized code).
find_program(TKW_BOOT_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TKW_BOOT_PYTHON)
  find_program(TKW_BOOT_PYTHON NAMES python3 REQUIRED)
endif()
foreach(test Qemu.test_download Qemu.test_fault Qemu.test_screens
             Bochs.test_download Bochs.test_fault)
  string(REPLACE ".test_" "." name ${test})
  add_test(NAME BootDisk.${name}
    COMMAND ${TKW_BOOT_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/boot/test_boot.py -v ${test})
  set_tests_properties(BootDisk.${name} PROPERTIES
    TIMEOUT 400
    RESOURCE_LOCK realclock
    ENVIRONMENT "TKW_BUILD_DIR=${CMAKE_BINARY_DIR};TKW_BINARY=$<TARGET_FILE:tkw>;TKW_CATALOGUE=${TKW_CATALOGUE_MODULE}")
endforeach()
# The runner itself, with a stand-in for the emulator: no boot, no clock.
add_test(NAME BootDisk.Runner.signals
  COMMAND ${TKW_BOOT_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/boot/test_boot.py -v
          Runner.test_signals_end_the_emulator_and_the_modem)
set_tests_properties(BootDisk.Runner.signals PROPERTIES
  TIMEOUT 600
  ENVIRONMENT "TKW_BUILD_DIR=${CMAKE_BINARY_DIR};TKW_BINARY=$<TARGET_FILE:tkw>;TKW_CATALOGUE=${TKW_CATALOGUE_MODULE}")
