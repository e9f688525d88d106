# corvanta_module(NAME SOURCES ... [DEPS ...]): one static library a module,
# target cv_<NAME>, headers included as "<module>/<file>.hpp" from src/.
function(corvanta_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(cv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(cv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(cv_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# corvanta_test(NAME SOURCES ... [DEPS ...]): one GoogleTest binary, its cases
# registered with CTest.
function(corvanta_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# corvanta_test_area(NAME DEPS ...): a test binary from every *.cpp in the
# calling folder, linked with those of DEPS that are targets already.
function(corvanta_test_area name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(deps)
  foreach(dep IN LISTS ARG_DEPS)
    if(TARGET ${dep})
      list(APPEND deps ${dep})
    endif()
  endforeach()
  corvanta_test(${name} SOURCES ${sources} DEPS ${deps})
endfunction()
