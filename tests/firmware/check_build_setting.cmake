# Configures SOURCE_DIR in WORK_DIR with -DTKW_FIRMWARE=PACKAGE, converts its
# payload tables, and checks that they are the package's: its code CRC as
# ExpectedImageCrc and as the built-in firmware's, its name and version. An
# unoptimised build: only the converter is compiled, and soonest so.
foreach(variable SOURCE_DIR PACKAGE WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -DCMAKE_BUILD_TYPE=Debug
          -DTKW_BENCH=OFF -DTKW_FIRMWARE=${PACKAGE}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${output}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} --target tkw_payload_tables -j2
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "converting the package failed:\n${output}")
endif()

# What the package states, read here on its own terms.
file(STRINGS ${PACKAGE}/manifest.txt crc_line REGEX "^code-crc: ")
file(STRINGS ${PACKAGE}/manifest.txt version_line REGEX "^version: ")
string(REGEX REPLACE "^code-crc: 0x" "" crc "${crc_line}")
string(REGEX REPLACE "^version: " "" version "${version_line}")

file(READ ${WORK_DIR}/payload_generated/payload_tables.cpp tables)
foreach(expected
    "const uint16_t ExpectedImageCrc = 0x${crc};"
    "LoaderImageBlocks, CodeImageChunks, 0x${crc},"
    "const char BuiltInFirmwareName[] = \"ORVANE MODEM FIRMWARE\";"
    "const char BuiltInFirmwareVersion[] = \"${version}\";")
  string(FIND "${tables}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the tables built with ${PACKAGE} lack: ${expected}")
  endif()
endforeach()
# Converted from the package, not from payload/*.hex.
string(FIND "${tables}" "Generated at build time from the firmware package ${PACKAGE}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the tables do not come from ${PACKAGE}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "the tables carry ${PACKAGE}: CRC 0x${crc}, version ${version}")
