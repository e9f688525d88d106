# Indexer answers: the Torznab XML reader and the Jackett and Prowlarr JSON
# readers, one input fed to all three.
find_package(EXPAT REQUIRED)
corvanta_fuzz(search_answers_fuzz SOURCES
  ${CORVANTA_ROOT}/fuzz/search_answers_fuzz.cpp
  ${CORVANTA_ROOT}/src/search/parse_fields.cpp
  ${CORVANTA_ROOT}/src/search/parse_json.cpp
  ${CORVANTA_ROOT}/src/search/parse_torznab.cpp
  ${CORVANTA_ROOT}/src/auth/infohash.cpp
  ${CORVANTA_ROOT}/src/auth/char_class.cpp
  ${CORVANTA_ROOT}/src/lib/percent.cpp
  ${CORVANTA_ROOT}/src/lib/hex.cpp
  ${CORVANTA_ROOT}/src/lib/json_reader.cpp
  ${CORVANTA_ROOT}/src/lib/white_space.cpp)
target_link_libraries(search_answers_fuzz PRIVATE EXPAT::EXPAT)
