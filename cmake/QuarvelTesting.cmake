include(GoogleTest)

# quarvel_add_test(<name> SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [TIMEOUT s])
# Builds a GoogleTest executable and registers its cases with CTest.
function(quarvel_add_test name)
  if(NOT QUARVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  quarvel_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# quarvel_add_bench(<name> SOURCES a.cpp ... LIBS lib ...)
function(quarvel_add_bench name)
  if(NOT QUARVEL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# quarvel_add_plugin(<target> [PUBLIC lib ...] [PRIVATE lib ...])
# A plugin folder: src/*.cpp make the static library <target>, linked with the shell; the
# tests in tests/*.cpp, if any, make one test executable <target minus "quarvel_">_tests that
# runs on the headless backend.
function(quarvel_add_plugin target)
  cmake_parse_arguments(P "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${target} STATIC ${sources})
  quarvel_warnings(${target})
  target_link_libraries(${target} PUBLIC quarvel_shell ${P_PUBLIC} PRIVATE ${P_PRIVATE})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    string(REGEX REPLACE "^quarvel_" "" short ${target})
    quarvel_add_test(${short}_tests SOURCES ${tests} LIBS ${target} quarvel_shell_headless)
  endif()
endfunction()
