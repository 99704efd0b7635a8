# The core's rules, checked by the build: every core source is compiled again
# as freestanding C++17 against an include path that holds only the headers
# the core may use, and linked without any C or C++ library, so a hosted
# header or a direct call to the host fails the build.
set(TKW_ALLOWED_HEADERS stddef.h stdint.h stdint-gcc.h stdarg.h)
set(TKW_FREESTANDING_INCLUDE ${CMAKE_BINARY_DIR}/freestanding-include)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE TKW_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
file(MAKE_DIRECTORY ${TKW_FREESTANDING_INCLUDE})
foreach(header ${TKW_ALLOWED_HEADERS})
  if(EXISTS ${TKW_COMPILER_INCLUDE}/${header})
    configure_file(${TKW_COMPILER_INCLUDE}/${header} ${TKW_FREESTANDING_INCLUDE}/${header} COPYONLY)
  endif()
endforeach()

add_executable(tkw_core_freestanding
  ${TKW_CORE_SOURCES} ${TKW_PAYLOAD_SOURCES}
  ${CMAKE_SOURCE_DIR}/targets/null/null_platform.cpp
  ${CMAKE_SOURCE_DIR}/targets/block_ops.cpp)
# Nothing of the host's hardening: no C library to fortify against, no
# stack guard to call, no dynamic linker to bind.
get_target_property(options tkw_core_freestanding COMPILE_OPTIONS)
list(REMOVE_ITEM options ${TKW_HARDENING_COMPILE})
set_target_properties(tkw_core_freestanding PROPERTIES COMPILE_OPTIONS "${options}")
get_target_property(options tkw_core_freestanding LINK_OPTIONS)
if(options)
  list(REMOVE_ITEM options ${TKW_HARDENING_LINK})
  set_target_properties(tkw_core_freestanding PROPERTIES LINK_OPTIONS "${options}")
endif()
target_include_directories(tkw_core_freestanding PRIVATE ${CMAKE_SOURCE_DIR} ${TKW_PAYLOAD_INCLUDE_DIRS})
target_compile_options(tkw_core_freestanding PRIVATE
  -std=c++17 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fno-pie -fno-asynchronous-unwind-tables
  -fno-tree-loop-distribute-patterns
  -nostdinc -nostdinc++ -isystem ${TKW_FREESTANDING_INCLUDE}
  -fno-sanitize=all)
target_link_options(tkw_core_freestanding PRIVATE -nostdlib -static -no-pie -fno-sanitize=all)
set_target_properties(tkw_core_freestanding PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS OFF)
