# Fails when a host folder includes a header of a folder it must not lean
# on. Run with: cmake -DSOURCE_DIR=<tree> -P cmake/check_layers.cmake
#
# The host side stands in layers, each on the ones below it only:
#   station/            assembles a PC from its configuration
#   emulator/  modem/   the emulated PC; the simulated modem (side by side)
#   hostio/  wire/      the host's serial devices; what both ends of a line share
# and the host programs (tools/) above them all.
cmake_minimum_required(VERSION 3.20)

set(forbidden_wire     emulator modem station hostio tools)
set(forbidden_hostio   emulator modem station tools)
set(forbidden_emulator modem station tools)
set(forbidden_modem    emulator station tools)
set(forbidden_station  tools)
# The boundary itself: its host side is the emulated PC, never the reverse.
set(forbidden_platform wire hostio emulator modem station tools)

set(faults "")
foreach(folder wire hostio emulator modem station platform)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(source ${sources})
    file(STRINGS "${source}" includes REGEX "^#include \"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" target "${line}")
      if(target IN_LIST forbidden_${folder})
        file(RELATIVE_PATH name "${SOURCE_DIR}" "${source}")
        string(APPEND faults "  ${name}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "includes that run against the layers:\n${faults}")
endif()
