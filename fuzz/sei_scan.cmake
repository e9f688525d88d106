# The HDR SEI scan over hostile transport stream and Annex B bytes.
corvanta_fuzz(sei_scan_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/sei_scan_fuzz.cpp
  ${CORVANTA_ROOT}/src/decoder/sei_hdr/sei_hdr.cpp)
