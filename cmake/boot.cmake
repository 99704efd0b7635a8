# The TKW boot disk, beside TKW.EXE in the DOS build: the same core with the
# platform boundary over the BIOS alone (targets/boot/), started by a boot
# sector of its own, on a 1.44 MB FAT12 image that boots as a floppy and as
# a hard disk (a USB stick).
#
#   BOOTSECT.BIN   the boot sector
#   TKWBOOT.BIN    the program (an MZ executable, loaded by the boot sector)
#   tkw-boot.img   the disk: both, and TKW.ARG
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(TKW_BOOT_PLATFORM_SOURCES
  ${CMAKE_SOURCE_DIR}/targets/boot/start.S
  ${CMAKE_SOURCE_DIR}/targets/boot/boundary.cpp
  ${CMAKE_SOURCE_DIR}/targets/boot/disk.cpp
  ${CMAKE_SOURCE_DIR}/targets/boot/emulator_devices.cpp
  ${TKW_PC_SOURCES})
tkw_pc_program(tkw_boot_program TKWBOOT.BIN
  ${TKW_CORE_SOURCES} ${TKW_DOS_TABLES} ${CMAKE_SOURCE_DIR}/targets/boot/tkw_main.cpp
  ${TKW_BOOT_PLATFORM_SOURCES})

set(TKW_BOOT_SECTOR_SCRIPT ${CMAKE_SOURCE_DIR}/targets/boot/boot_sector.ld)
add_executable(tkw_boot_sector ${CMAKE_SOURCE_DIR}/targets/boot/boot_sector.S)
target_link_options(tkw_boot_sector PRIVATE -T ${TKW_BOOT_SECTOR_SCRIPT} -Wl,--build-id=none)
set_target_properties(tkw_boot_sector PROPERTIES
  OUTPUT_NAME BOOTSECT
  SUFFIX ".BIN"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS ${TKW_BOOT_SECTOR_SCRIPT})

set(TKW_BOOT_IMAGE ${CMAKE_BINARY_DIR}/tkw-boot.img)
set(TKW_BOOT_ARGUMENTS ${CMAKE_SOURCE_DIR}/targets/boot/TKW.ARG)
add_custom_command(OUTPUT ${TKW_BOOT_IMAGE}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/make_boot_image.py
          --boot-sector=$<TARGET_FILE:tkw_boot_sector>
          --program=$<TARGET_FILE:tkw_boot_program>
          --file=TKW.ARG=${TKW_BOOT_ARGUMENTS}
          ${TKW_BOOT_IMAGE}
  DEPENDS tkw_boot_sector tkw_boot_program ${TKW_BOOT_ARGUMENTS}
          ${CMAKE_SOURCE_DIR}/tools/make_boot_image.py
  COMMENT "Making the boot disk"
  VERBATIM)
add_custom_target(tkw_boot_image ALL DEPENDS ${TKW_BOOT_IMAGE})
