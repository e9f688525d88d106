# The fragmented-MP4 box reader and the HLS slicer on arbitrary bytes.
set(media_src ${CORVANTA_ROOT}/packages/platform/media/src)
corvanta_fuzz(fmp4_slicer_fuzz SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/fmp4_slicer_fuzz.cpp
  ${media_src}/fmp4/boxes.cpp
  ${media_src}/fmp4/box_stream.cpp
  ${media_src}/fmp4/fragment.cpp
  ${media_src}/hls/fragment_store.cpp
  ${media_src}/hls/store_budget.cpp
  ${media_src}/hls/slicer.cpp
  ${media_src}/keyframes/segment_plan.cpp
  ${CORVANTA_ROOT}/src/lib/step_trace.cpp)
