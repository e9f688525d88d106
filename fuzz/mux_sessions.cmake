# The listener's HTTP/1.1 and HTTP/2 sessions, each on a real connection over
# a socket pair, with the session code compiled once for both targets.
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
add_library(mux_sessions_under_fuzz STATIC
  ${CORVANTA_ROOT}/src/mux/activity.cpp
  ${CORVANTA_ROOT}/src/mux/bare_line_end.cpp
  ${CORVANTA_ROOT}/src/mux/cancel_signal.cpp
  ${CORVANTA_ROOT}/src/mux/cert_resolver.cpp
  ${CORVANTA_ROOT}/src/mux/connection.cpp
  ${CORVANTA_ROOT}/src/mux/host_field.cpp
  ${CORVANTA_ROOT}/src/mux/http1_session.cpp
  ${CORVANTA_ROOT}/src/mux/http2_session.cpp
  ${CORVANTA_ROOT}/src/mux/http_message.cpp
  ${CORVANTA_ROOT}/src/mux/obs_fold.cpp
  ${CORVANTA_ROOT}/src/mux/peer_limiter.cpp
  ${CORVANTA_ROOT}/src/mux/response_head.cpp
  ${CORVANTA_ROOT}/src/mux/transfer_coding.cpp
  ${CORVANTA_ROOT}/src/lib/ip_text.cpp
  ${CORVANTA_ROOT}/src/lib/white_space.cpp)
# Coverage for the fuzzer as in the targets. Clang 14 cannot lay out the function sanitizer's data in split coroutines;
# Boost 1.74 only enables co_await for Clang with the coroutines TS, so it is
# switched on here for the standard coroutines Clang has.
set(mux_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
target_compile_options(mux_sessions_under_fuzz PRIVATE ${mux_fuzz_flags})
target_compile_definitions(mux_sessions_under_fuzz PUBLIC BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
target_include_directories(mux_sessions_under_fuzz PUBLIC ${CORVANTA_ROOT}/src)
target_link_libraries(mux_sessions_under_fuzz PUBLIC OpenSSL::SSL OpenSSL::Crypto PkgConfig::NGHTTP2 pthread)
foreach(session http1_session http2_session)
  corvanta_fuzz(${session}_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/${session}_fuzz.cpp)
  target_compile_options(${session}_fuzz PRIVATE -fno-sanitize=function)
  target_link_libraries(${session}_fuzz PRIVATE mux_sessions_under_fuzz)
endforeach()
