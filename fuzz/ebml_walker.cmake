# The Matroska side of the keyframe index fed from an in-memory file: the
# head walk, the element parsers and the whole walk with its follow-up reads.
file(GLOB keyframe_sources ${CORVANTA_ROOT}/packages/platform/media/src/keyframes/*.cpp)
corvanta_fuzz(ebml_walker_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ebml_walker_fuzz.cpp ${keyframe_sources}
  ${CORVANTA_ROOT}/src/lib/json_reader.cpp)
