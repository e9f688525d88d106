# The outbound guard's URL parser: Url::parse, Url::join and the text round
# trip, with libcurl's parser and libidn2 for international names.
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
corvanta_fuzz(url_parse_fuzz SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/url_parse_fuzz.cpp
  ${CORVANTA_ROOT}/src/net_guard/url.cpp
  ${CORVANTA_ROOT}/src/net_guard/address.cpp
  ${CORVANTA_ROOT}/src/net_guard/fetch_error.cpp
  ${CORVANTA_ROOT}/src/lib/api_error.cpp
  ${CORVANTA_ROOT}/src/lib/white_space.cpp)
target_link_libraries(url_parse_fuzz PRIVATE CURL::libcurl PkgConfig::IDN2)
