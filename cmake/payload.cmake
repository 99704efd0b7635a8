# Payload tables. Until the converter lands, a placeholder table set is
# written into the build tree so that the core links.
set(TKW_PAYLOAD_GENERATED_DIR ${CMAKE_BINARY_DIR}/payload_generated)
file(MAKE_DIRECTORY ${TKW_PAYLOAD_GENERATED_DIR})
set(_placeholder ${TKW_PAYLOAD_GENERATED_DIR}/payload_tables.cpp)
if(NOT EXISTS ${_placeholder})
  file(WRITE ${_placeholder} "#include \"payload/payload.h\"
static const uint8_t kPlaceholder[1] = {0};
const PayloadBlock LoaderImage[LoaderImageBlockCount] = {{kPlaceholder, 1}};
const PayloadBlock CodeImage[CodeImageChunkCount] = {
    {kPlaceholder, 1}, {kPlaceholder, 1}, {kPlaceholder, 1},
    {kPlaceholder, 1}, {kPlaceholder, 1}, {kPlaceholder, 1}};
const uint16_t ExpectedImageCrc = 0x0870;
const uint16_t ProgressBlockSize = 1;
")
endif()
set(TKW_PAYLOAD_SOURCES ${_placeholder})
set(TKW_PAYLOAD_INCLUDE_DIRS ${TKW_PAYLOAD_GENERATED_DIR})
