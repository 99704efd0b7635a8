# The downloader's own sources ("the core"): every .cpp of its six folders.
# The host build, the freestanding check and the DOS program all compile
# exactly this list.
#
# The folders are layers: program/ on top, then protocol/, driver/,
# control/, console/, payload/, and platform/ under all of them; each
# includes only the ones below it (tests/layout checks it). The run's outcome
# and the user's choices (control/: CurrentStatus, Settings) sit below the
# driver and the protocol because both read and write them; the flow of a
# whole run (program/) sits on top, the one place that calls the protocol
# and the driver together. The list keeps the objects in the order the DOS
# program has always been linked in.
set(TKW_CORE_DIRS program control protocol driver console payload)
set(TKW_CORE_SOURCES)
foreach(dir ${TKW_CORE_DIRS})
  file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND TKW_CORE_SOURCES ${dir_sources})
endforeach()
