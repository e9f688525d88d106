# JSON bodies from outside: the legacy API's actions and the client device
# API's body check, each over the one depth-bounded reader. Their inputs must
# be long enough to nest past the bound (see their .options in the corpus).
corvanta_fuzz(legacy_bodies_fuzz SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/legacy_bodies_fuzz.cpp
  ${CORVANTA_ROOT}/src/legacy_api/body_fields.cpp
  ${CORVANTA_ROOT}/src/http_torrents/settings_records.cpp
  ${CORVANTA_ROOT}/src/http_torrents/url_redaction.cpp
  ${CORVANTA_ROOT}/src/lib/json_reader.cpp
  ${CORVANTA_ROOT}/src/lib/api_error.cpp
  ${CORVANTA_ROOT}/src/lib/percent.cpp
  ${CORVANTA_ROOT}/src/lib/hex.cpp
  ${CORVANTA_ROOT}/src/lib/white_space.cpp)
corvanta_fuzz(device_bodies_fuzz SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/device_bodies_fuzz.cpp
  ${CORVANTA_ROOT}/src/v1/v1_json.cpp
  ${CORVANTA_ROOT}/src/mux/http_message.cpp
  ${CORVANTA_ROOT}/src/mux/cancel_signal.cpp
  ${CORVANTA_ROOT}/src/lib/json_reader.cpp
  ${CORVANTA_ROOT}/src/lib/white_space.cpp)
# Asio 1.74 finds no co_await in clang 14 with libstdc++ by itself, and
# clang 14 cannot emit UBSan's function-type check in coroutines.
target_compile_definitions(device_bodies_fuzz PRIVATE BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_HAS_STD_COROUTINE)
target_compile_options(device_bodies_fuzz PRIVATE -fno-sanitize=function)
