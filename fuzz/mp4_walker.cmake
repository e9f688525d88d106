# The MP4 side of the keyframe index fed from an in-memory file: box headers,
# the sync-sample tables and the walk to "moov" with its follow-up reads.
file(GLOB keyframe_sources ${CORVANTA_ROOT}/packages/platform/media/src/keyframes/*.cpp)
corvanta_fuzz(mp4_walker_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mp4_walker_fuzz.cpp ${keyframe_sources}
  ${CORVANTA_ROOT}/src/lib/json_reader.cpp)
