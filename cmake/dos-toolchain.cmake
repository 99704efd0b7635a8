# Builds TKW.EXE, the downloader as a DOS program: 32-bit code that runs in
# real mode (g++ -m16), linked by GNU ld into an MZ executable (see
# cmake/dos.cmake and targets/pc/tkw.ld). Code built this way needs a 386
# or later. Used by the "dos" preset and, for the tests, by every host build.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)

# clang++ works as well: pass -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang.
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER g++)
endif()
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER gcc)
endif()
if(NOT CMAKE_ASM_COMPILER)
  set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})
endif()

set(CMAKE_C_FLAGS_INIT "-m16 -march=i386")
set(CMAKE_CXX_FLAGS_INIT "-m16 -march=i386")
set(CMAKE_ASM_FLAGS_INIT "-m16 -march=i386")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m16 -nostdlib -static")
# Nothing can be linked and run here without the linker script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(TKW_DOS ON CACHE BOOL "Build TKW.EXE for DOS instead of the host programs" FORCE)
