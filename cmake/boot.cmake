# The TKW boot disk, beside TKW.EXE in the DOS build: the same core with the
# platform boundary over the BIOS alone (targets/boot/), started by a boot
# sector of its own, on a 1.44 MB FAT12 image that boots as a floppy and as
# a hard disk (a USB stick).
#
#   BOOTSECT.BIN   the boot sector
#   TKWBOOT.BIN    the program (an MZ executable, loaded by the boot sector)
#   tkw-boot.img   the disk: both, and TKW.ARG
#   tkw-probe.img  the same disk with PROBE.BIN in place of the program: what
#                  a PC's UART and interrupt controller do (tests/boot/)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(TKW_BOOT_PLATFORM_SOURCES
  ${CMAKE_SOURCE_DIR}/targets/boot/start.S
  ${CMAKE_SOURCE_DIR}/targets/boot/boundary.cpp
  ${CMAKE_SOURCE_DIR}/targets/boot/arguments.cpp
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

tkw_pc_program(tkw_probe_program PROBE.BIN
  ${CMAKE_SOURCE_DIR}/tests/probe/programs/probe_boot.cpp
  ${CMAKE_SOURCE_DIR}/tests/probe/uart_probe.cpp
  ${CMAKE_SOURCE_DIR}/console/format.cpp
  ${TKW_BOOT_PLATFORM_SOURCES})

set(TKW_BOOT_ARGUMENTS ${CMAKE_SOURCE_DIR}/targets/boot/TKW.ARG)
# tkw_boot_image(<target> <image> <program target>)
function(tkw_boot_image target image program)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${image}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/generators/make_boot_image.py
            --boot-sector=$<TARGET_FILE:tkw_boot_sector>
            --program=$<TARGET_FILE:${program}>
            --file=TKW.ARG=${TKW_BOOT_ARGUMENTS}
            ${CMAKE_BINARY_DIR}/${image}
    DEPENDS tkw_boot_sector ${program} ${TKW_BOOT_ARGUMENTS}
            ${CMAKE_SOURCE_DIR}/generators/make_boot_image.py
    COMMENT "Making ${image}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${CMAKE_BINARY_DIR}/${image})
endfunction()
tkw_boot_image(tkw_boot_image tkw-boot.img tkw_boot_program)
tkw_boot_image(tkw_probe_image tkw-probe.img tkw_probe_program)
