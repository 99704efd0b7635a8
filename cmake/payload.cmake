# The firmware payload. payload/loader.hex and payload/code.hex are the
# source of truth; at build time tkw_payload_convert checks their record form
# and turns them into C++ tables (tkw_payload), so that new .hex files dropped
# in give a consistent program on the next build with no hand edits.
#
# What the converter works out from the code stream's size (station/firmware/
# hex_payload.cpp):
# - The six chunks. The shipped layout is kept whenever it fits: chunk 1 is
#   59,950 bytes (55 short of 60,005), chunks 2 to 5 are 60,005 bytes, and
#   chunk 6 takes the rest, which must then be 1 to 65,535 bytes; that covers
#   streams of 299,971 to 365,505 bytes. Any other size is split as evenly as
#   possible, the first chunks one byte longer. Streams larger than
#   6 × 65,535 bytes are refused.
# - ExpectedImageCrc: the CRC-16/MCRF4XX of the whole stream.
# - ProgressBlockSize: the stream's bytes before its two closing records
#   (start segment address, end of file: 14 bytes) divided by 50, when that
#   gives 50 × B ≤ size < 51 × B, as it does for the shipped 6,343; otherwise
#   the largest B that does.

#
# -DTKW_FIRMWARE=<folder> builds every program that carries an image (tkw,
# TKW.EXE, tkw-modem, tkw-campaign, the tests) with that firmware package
# instead (station/firmware/firmware_package.h): its two files, and its manifest's code
# CRC, name and version. A relative path is taken from the source folder.
# The test suite's checks of the shipped images hold for the shipped
# firmware only.

set(TKW_PAYLOAD_LOADER_HEX ${CMAKE_SOURCE_DIR}/payload/loader.hex)
set(TKW_PAYLOAD_CODE_HEX ${CMAKE_SOURCE_DIR}/payload/code.hex)
set(TKW_PAYLOAD_VARIANT_DIR ${CMAKE_BINARY_DIR}/payload_variants)

set(TKW_FIRMWARE "" CACHE PATH
  "A firmware package (a folder with manifest.txt) to carry instead of payload/*.hex")
set(TKW_FIRMWARE_PACKAGE "")
if(TKW_FIRMWARE)
  get_filename_component(TKW_FIRMWARE_PACKAGE "${TKW_FIRMWARE}" ABSOLUTE
    BASE_DIR "${CMAKE_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${TKW_FIRMWARE_PACKAGE}")
    message(FATAL_ERROR "TKW_FIRMWARE: ${TKW_FIRMWARE} is no folder (a firmware "
      "package is a folder holding manifest.txt)")
  endif()
  message(STATUS "Firmware carried: the package ${TKW_FIRMWARE_PACKAGE}")
endif()

add_library(tkw_payload_tools STATIC ${CMAKE_SOURCE_DIR}/station/firmware/hex_payload.cpp
  ${CMAKE_SOURCE_DIR}/station/firmware/firmware_package.cpp)
target_include_directories(tkw_payload_tools PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_features(tkw_payload_tools PUBLIC cxx_std_20)

add_executable(tkw_payload_convert ${CMAKE_SOURCE_DIR}/generators/payload_convert.cpp)
target_link_libraries(tkw_payload_convert PRIVATE tkw_payload_tools)

# Makes damaged copies of a .hex file for the corrupted-image tests.
add_executable(tkw_payload_corrupt EXCLUDE_FROM_ALL
  ${CMAKE_SOURCE_DIR}/generators/payload_corrupt.cpp)
target_link_libraries(tkw_payload_corrupt PRIVATE tkw_payload_tools)

# tkw_convert_payload(<output.cpp> <loader.hex> <code.hex> [<reference.hex>])
function(tkw_convert_payload output loader_hex code_hex)
  add_custom_command(OUTPUT ${output}
    COMMAND tkw_payload_convert ${loader_hex} ${code_hex} ${output} ${ARGN}
    DEPENDS tkw_payload_convert ${loader_hex} ${code_hex} ${ARGN}
    COMMENT "Converting payload ${loader_hex} and ${code_hex}"
    VERBATIM)
endfunction()

set(TKW_PAYLOAD_GENERATED_DIR ${CMAKE_BINARY_DIR}/payload_generated)
file(MAKE_DIRECTORY ${TKW_PAYLOAD_GENERATED_DIR})
set(TKW_PAYLOAD_SOURCES ${TKW_PAYLOAD_GENERATED_DIR}/payload_tables.cpp)
# Nothing generated is included; the tables' declarations are in
# payload/payload.h.
set(TKW_PAYLOAD_INCLUDE_DIRS)
if(TKW_FIRMWARE_PACKAGE)
  # The manifest names the files: the converter reads it, and a change to
  # anything in the folder converts again.
  file(GLOB package_files CONFIGURE_DEPENDS ${TKW_FIRMWARE_PACKAGE}/*)
  add_custom_command(OUTPUT ${TKW_PAYLOAD_SOURCES}
    COMMAND tkw_payload_convert --package ${TKW_FIRMWARE_PACKAGE} ${TKW_PAYLOAD_SOURCES}
    DEPENDS tkw_payload_convert ${package_files}
    COMMENT "Converting the firmware package ${TKW_FIRMWARE_PACKAGE}"
    VERBATIM)
else()
  tkw_convert_payload(${TKW_PAYLOAD_SOURCES}
    ${TKW_PAYLOAD_LOADER_HEX} ${TKW_PAYLOAD_CODE_HEX})
endif()
# The generated file feeds two targets (the tables and the freestanding
# check); one target generates it so that they never write it at once.
add_custom_target(tkw_payload_tables DEPENDS ${TKW_PAYLOAD_SOURCES})

add_library(tkw_payload STATIC ${TKW_PAYLOAD_SOURCES})
target_include_directories(tkw_payload PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(tkw_payload PRIVATE ${TKW_CORE_FLAGS})
add_dependencies(tkw_payload tkw_payload_tables)
set(TKW_PAYLOAD_LIBRARIES tkw_payload)

# tkw_add_payload_variant(<name> <loader.hex> <code.hex>
#                         [EXPECTED_CRC_OF <reference code.hex>])
#
# Builds payload_variants/tkw_<name>: the same program linked with tables
# converted from other .hex files. With EXPECTED_CRC_OF the program expects
# the reference's code image CRC, as a program whose image was damaged after
# it was built would. The variant's tables are object files of the
# executable itself, so the linker never takes tkw_payload's member from the
# archive: every symbol it would supply is already defined.
function(tkw_add_payload_variant name loader_hex code_hex)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "EXPECTED_CRC_OF" "")
  set(dir ${TKW_PAYLOAD_VARIANT_DIR}/${name})
  file(MAKE_DIRECTORY ${dir})
  tkw_convert_payload(${dir}/payload_tables.cpp ${loader_hex} ${code_hex}
    ${arg_EXPECTED_CRC_OF})
  add_library(tkw_payload_variant_${name} OBJECT EXCLUDE_FROM_ALL
    ${dir}/payload_tables.cpp)
  target_include_directories(tkw_payload_variant_${name} PRIVATE
    ${CMAKE_SOURCE_DIR})
  target_compile_options(tkw_payload_variant_${name} PRIVATE ${TKW_CORE_FLAGS})
  # tkw's own main object (the top CMakeLists.txt), not compiled again.
  add_executable(tkw_${name} EXCLUDE_FROM_ALL
    $<TARGET_OBJECTS:tkw_main>
    $<TARGET_OBJECTS:tkw_payload_variant_${name}>)
  target_link_libraries(tkw_${name} PRIVATE tkw_options tkw_emulated)
  set_target_properties(tkw_${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${TKW_PAYLOAD_VARIANT_DIR} LINKER_LANGUAGE CXX)
endfunction()

# Programs whose payload was converted from damaged copies of the shipped
# files but that expect the shipped code image's CRC: one byte changed in the
# middle of each code chunk, and one in the loader.
set(TKW_PAYLOAD_CORRUPT_VARIANTS)
foreach(part chunk1 chunk2 chunk3 chunk4 chunk5 chunk6 loader)
  set(hex ${TKW_PAYLOAD_VARIANT_DIR}/corrupt_${part}.hex)
  if(part STREQUAL "loader")
    set(source ${TKW_PAYLOAD_LOADER_HEX})
    set(where middle)
  else()
    set(source ${TKW_PAYLOAD_CODE_HEX})
    set(where ${part})
  endif()
  add_custom_command(OUTPUT ${hex}
    COMMAND tkw_payload_corrupt ${source} ${hex} ${where}
    DEPENDS tkw_payload_corrupt ${source}
    COMMENT "Damaging ${part} of the payload for the corrupted-image tests"
    VERBATIM)
  if(part STREQUAL "loader")
    tkw_add_payload_variant(corrupt_${part} ${hex} ${TKW_PAYLOAD_CODE_HEX}
      EXPECTED_CRC_OF ${TKW_PAYLOAD_CODE_HEX})
  else()
    tkw_add_payload_variant(corrupt_${part} ${TKW_PAYLOAD_LOADER_HEX} ${hex}
      EXPECTED_CRC_OF ${TKW_PAYLOAD_CODE_HEX})
  endif()
  list(APPEND TKW_PAYLOAD_CORRUPT_VARIANTS corrupt_${part})
endforeach()

# The test program and the freestanding check are defined after this file
# is read; wire them up once the whole top directory has been processed.
function(_tkw_payload_wire_up)
  if(TARGET tkw_core_freestanding)
    add_dependencies(tkw_core_freestanding tkw_payload_tables)
  endif()
  if(TARGET test_payload)
    target_link_libraries(test_payload PRIVATE tkw_payload_tools)
    target_compile_definitions(test_payload PRIVATE
      TKW_PAYLOAD_CONVERTER="$<TARGET_FILE:tkw_payload_convert>"
      TKW_PAYLOAD_LOADER_HEX="${TKW_PAYLOAD_LOADER_HEX}"
      TKW_PAYLOAD_CODE_HEX="${TKW_PAYLOAD_CODE_HEX}")
    foreach(variant ${TKW_PAYLOAD_CORRUPT_VARIANTS})
      string(TOUPPER ${variant} macro)
      target_compile_definitions(test_payload PRIVATE
        TKW_${macro}_BINARY="$<TARGET_FILE:tkw_${variant}>"
        TKW_${macro}_HEX="${TKW_PAYLOAD_VARIANT_DIR}/${variant}.hex")
      add_dependencies(test_payload tkw_${variant})
    endforeach()
    add_dependencies(test_payload tkw_payload_convert)
  endif()
endfunction()
cmake_language(DEFER CALL _tkw_payload_wire_up)
