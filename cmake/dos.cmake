# TKW.EXE: the same core sources as the host build, with the platform
# boundary over the real PC and DOS (targets/dos/). Read instead of the host
# build's lists when the DOS toolchain (cmake/dos-toolchain.cmake) is in use.
#
#   TKW.EXE      the downloader
#   PROBE.EXE    what the PC's UART and interrupt controller do (tests/probe/)
#   VECTORS.EXE  reports the vectors and the interrupt mask a download takes
#                over, for the tests that run TKW.EXE in DOSBox
#
# The payload tables come from the same converter as on the host, run with
# --dos so that each block gets a section, and so a segment, of its own.
# TKW_PAYLOAD_CONVERTER names a converter already built (the host build
# passes its own); without it one is compiled here with the host's C++
# compiler.
enable_language(ASM)

include(${CMAKE_SOURCE_DIR}/cmake/core_sources.cmake)

set(TKW_PAYLOAD_CONVERTER "" CACHE FILEPATH "A host build's tkw_payload_convert")
set(TKW_PAYLOAD_CONVERTER_DEPENDS ${TKW_PAYLOAD_CONVERTER})
if(NOT TKW_PAYLOAD_CONVERTER)
  find_program(TKW_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
  set(TKW_PAYLOAD_CONVERTER ${CMAKE_BINARY_DIR}/host/tkw_payload_convert)
  set(converter_sources
    ${CMAKE_SOURCE_DIR}/generators/payload_convert.cpp ${CMAKE_SOURCE_DIR}/station/firmware/hex_payload.cpp
    ${CMAKE_SOURCE_DIR}/station/firmware/firmware_package.cpp)
  add_custom_command(OUTPUT ${TKW_PAYLOAD_CONVERTER}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${TKW_HOST_CXX} -std=c++20 -O2 -I${CMAKE_SOURCE_DIR} ${converter_sources}
            -o ${TKW_PAYLOAD_CONVERTER}
    DEPENDS ${converter_sources} ${CMAKE_SOURCE_DIR}/station/firmware/hex_payload.h
            ${CMAKE_SOURCE_DIR}/station/firmware/firmware_package.h
    COMMENT "Building the payload converter for the host"
    VERBATIM)
  set(TKW_PAYLOAD_CONVERTER_DEPENDS ${TKW_PAYLOAD_CONVERTER})
endif()

# A firmware package (-DTKW_FIRMWARE=<folder>, an absolute path: the host
# build passes its own) instead of payload/*.hex, as for the host programs.
set(TKW_FIRMWARE "" CACHE PATH "A firmware package to carry instead of payload/*.hex")
set(TKW_DOS_TABLES ${CMAKE_BINARY_DIR}/payload_generated/payload_tables.cpp)
if(TKW_FIRMWARE)
  file(GLOB package_files CONFIGURE_DEPENDS ${TKW_FIRMWARE}/*)
  set(payload_inputs --package ${TKW_FIRMWARE})
  set(payload_depends ${package_files})
else()
  set(payload_inputs ${CMAKE_SOURCE_DIR}/payload/loader.hex ${CMAKE_SOURCE_DIR}/payload/code.hex)
  set(payload_depends ${payload_inputs})
endif()
add_custom_command(OUTPUT ${TKW_DOS_TABLES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/payload_generated
  COMMAND ${TKW_PAYLOAD_CONVERTER} --dos ${payload_inputs} ${TKW_DOS_TABLES}
  DEPENDS ${TKW_PAYLOAD_CONVERTER_DEPENDS} ${payload_depends}
  COMMENT "Converting the payload into segment-placed tables"
  VERBATIM)

# The core's rules hold here too: only the headers it may use are on the
# include path, and nothing is linked but the program's own objects.
set(TKW_DOS_INCLUDE ${CMAKE_BINARY_DIR}/freestanding-include)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
file(MAKE_DIRECTORY ${TKW_DOS_INCLUDE})
foreach(header stddef.h stdint.h stdint-gcc.h stdarg.h __stddef_max_align_t.h)
  if(EXISTS ${compiler_include}/${header})
    configure_file(${compiler_include}/${header} ${TKW_DOS_INCLUDE}/${header} COPYONLY)
  endif()
endforeach()

set(TKW_DOS_CXX_OPTIONS
  -std=c++17 -Os -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fno-pie -fno-pic -fno-asynchronous-unwind-tables
  -nostdinc -nostdinc++ -isystem ${TKW_DOS_INCLUDE}
  -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Keeps memset and memcpy from being compiled into calls of themselves;
  # 4-byte stack alignment, where the 16-byte default wastes the small stack.
  list(APPEND TKW_DOS_CXX_OPTIONS
    -fno-tree-loop-distribute-patterns -mpreferred-stack-boundary=2)
else()
  list(APPEND TKW_DOS_CXX_OPTIONS -mstack-alignment=4)
endif()

# What every program for a real PC takes: the interrupt entry stubs, the
# boundary's real-PC part, the block operations and one layout (an MZ
# executable; the boot sector reads its header too).
set(TKW_PC_SOURCES
  ${CMAKE_SOURCE_DIR}/targets/pc/interrupts.S
  ${CMAKE_SOURCE_DIR}/targets/pc/boundary.cpp
  ${CMAKE_SOURCE_DIR}/targets/block_ops.cpp)
set(TKW_PC_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/targets/pc/tkw.ld)
set(TKW_DOS_PLATFORM_SOURCES
  ${CMAKE_SOURCE_DIR}/targets/dos/start.S
  ${CMAKE_SOURCE_DIR}/targets/dos/boundary.cpp
  ${CMAKE_SOURCE_DIR}/targets/dos/runtime.cpp
  ${TKW_PC_SOURCES})

# tkw_pc_program(<target> <FILE> <sources...>): FILE, an MZ executable, and
# its link map. The sources include the platform's.
function(tkw_pc_program target file)
  add_executable(${target} ${ARGN})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  # The real-mode build: payload blocks are far objects (payload/payload.h).
  target_compile_definitions(${target} PRIVATE TKW_PLATFORM_DOS)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TKW_DOS_CXX_OPTIONS}>)
  get_filename_component(name ${file} NAME_WE)
  get_filename_component(suffix ${file} EXT)
  target_link_options(${target} PRIVATE
    -T ${TKW_PC_LINKER_SCRIPT}
    -Wl,--build-id=none
    -Wl,-Map,${CMAKE_BINARY_DIR}/${name}.map)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name}
    SUFFIX ${suffix}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    LINK_DEPENDS ${TKW_PC_LINKER_SCRIPT})
endfunction()

# tkw_dos_program(<target> <NAME> <sources...>): NAME.EXE and its link map.
function(tkw_dos_program target name)
  tkw_pc_program(${target} ${name}.EXE ${ARGN} ${TKW_DOS_PLATFORM_SOURCES})
endfunction()

tkw_dos_program(tkw_exe TKW
  ${TKW_CORE_SOURCES} ${TKW_DOS_TABLES} ${CMAKE_SOURCE_DIR}/targets/dos/tkw_main.cpp)
tkw_dos_program(vectors_exe VECTORS ${CMAKE_SOURCE_DIR}/tests/dos/programs/vectors.cpp)
tkw_dos_program(probe_exe PROBE ${CMAKE_SOURCE_DIR}/tests/probe/programs/probe_dos.cpp
  ${CMAKE_SOURCE_DIR}/tests/probe/uart_probe.cpp ${CMAKE_SOURCE_DIR}/console/format.cpp)
include(${CMAKE_SOURCE_DIR}/cmake/boot.cmake)
