# The downloader's own sources ("the core"): every .cpp of its five folders.
# The host build, the freestanding check and the DOS program all compile
# exactly this list.
set(TKW_CORE_DIRS control protocol driver console payload)
set(TKW_CORE_SOURCES)
foreach(dir ${TKW_CORE_DIRS})
  file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND TKW_CORE_SOURCES ${dir_sources})
endforeach()
