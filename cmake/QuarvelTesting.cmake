include(GoogleTest)

# The tests that run under ThreadSanitizer (preset "tsan"), as "<executable>:<gtest filter>":
# the ones that drive threads, the loop and processes side by side. A TSan build registers only
# these with CTest and its build preset builds only their executables (target
# quarvel_tsan_tests). Adding a test is one line here.
set(QUARVEL_TSAN_TESTS
  "shell_tests:Runtime*:RunEvents*:Responder*:SingleInstance*:*/WindowCalls.*/FromAWorker:StoreTest.*:LoopEnd*"
  "pellisor_tests:ExchangeWithRuntime*:SendRuntimeRequest*"
  "auth_server_tests:*"
  "gateway_tests:GatewayTest.*:SupervisorTest.*:PluginTest.*"
  "voice_tests:PipelineTest.*:RecordingTest.*:DictationTest.*:UploadTest.*:RealAudioTest.*"
)
if(QUARVEL_TSAN)
  add_custom_target(quarvel_tsan_tests)
endif()

# The gtest filter for a test executable in a TSan build; empty when it does not run there.
function(quarvel_tsan_filter name out)
  set(filter "")
  foreach(entry IN LISTS QUARVEL_TSAN_TESTS)
    string(FIND "${entry}" ":" colon)
    string(SUBSTRING "${entry}" 0 ${colon} exe)
    if(exe STREQUAL name)
      math(EXPR start "${colon} + 1")
      string(SUBSTRING "${entry}" ${start} -1 filter)
    endif()
  endforeach()
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# quarvel_add_test(<name> SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [TIMEOUT s]
#                  [NOT_ON_WINDOWS a.cpp ...] [NOT_ON_WINDOWS_CASES Suite.Case ...])
# Builds a GoogleTest executable and registers its cases with CTest. NOT_ON_WINDOWS names
# sources (relative to the folder) that the Windows build leaves out: tests that do not compile
# there yet. Without sources left there is no target. NOT_ON_WINDOWS_CASES names cases (gtest
# patterns) that the Windows build compiles but does not register; each call says why.
function(quarvel_add_test name)
  if(NOT QUARVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;NOT_ON_WINDOWS;NOT_ON_WINDOWS_CASES"
                        ${ARGN})
  # A source named *_posix_test.cpp holds the cases that rest on POSIX, one named
  # *_win32_test.cpp those that rest on Win32: each is compiled on its own system only.
  if(WIN32)
    list(FILTER T_SOURCES EXCLUDE REGEX "_posix_test\\.cpp$")
  else()
    list(FILTER T_SOURCES EXCLUDE REGEX "_win32_test\\.cpp$")
  endif()
  if(WIN32 AND T_NOT_ON_WINDOWS)
    list(TRANSFORM T_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
    list(TRANSFORM T_NOT_ON_WINDOWS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
    list(REMOVE_ITEM T_SOURCES ${T_NOT_ON_WINDOWS})
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  quarvel_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads
                        quarvel_testing_headers)
  if(WIN32)
    # A unity batch of tests holds more sections than a plain COFF object may (32767).
    target_compile_options(${name} PRIVATE -Wa,-mbig-obj)
  endif()
  # A test sees the private headers of the libraries defined beside it.
  quarvel_folder_private_roots(private_roots)
  target_include_directories(${name} PRIVATE ${private_roots})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(QUARVEL_TSAN)
    quarvel_tsan_filter(${name} filter)
    if(filter STREQUAL "")
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
    add_dependencies(quarvel_tsan_tests ${name})
    add_test(NAME tsan.${name} COMMAND ${name} --gtest_filter=${filter}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(tsan.${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
                         ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan-suppressions.txt")
    return()
  endif()
  set(filter_args)
  if(WIN32 AND T_NOT_ON_WINDOWS_CASES)
    list(JOIN T_NOT_ON_WINDOWS_CASES ":" excluded)
    set(filter_args TEST_FILTER "-${excluded}")
  endif()
  gtest_discover_tests(${name}
    ${filter_args}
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
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads
                        quarvel_testing_headers)
  quarvel_folder_private_roots(private_roots)
  target_include_directories(${name} PRIVATE ${private_roots})
endfunction()

# quarvel_add_plugin(<target> [PUBLIC lib ...] [PRIVATE lib ...] [EXCEPT file ...]
#                    [NOT_ON_WINDOWS file ...] [NOT_ON_WINDOWS_CASES Suite.Case ...])
# A plugin folder: src/*.cpp make the static library <target>, linked with the shell; the
# tests in tests/*.cpp, if any, make one test executable <target minus "quarvel_">_tests that
# runs on the headless backend. EXCEPT names sources and tests (relative to the folder) that
# the folder builds into targets of its own; NOT_ON_WINDOWS and NOT_ON_WINDOWS_CASES, tests the
# Windows build leaves out (see quarvel_add_test, which also builds a test named *_posix_test.cpp
# or *_win32_test.cpp on its own system only).
# The plugin's folder is private to it and its tests; the
# plugin's CMakeLists.txt names the headers others may include (quarvel_public_headers).
function(quarvel_add_plugin target)
  cmake_parse_arguments(P "" "" "PUBLIC;PRIVATE;EXCEPT;NOT_ON_WINDOWS;NOT_ON_WINDOWS_CASES" ${ARGN})
  list(TRANSFORM P_EXCEPT PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(P_EXCEPT)
    list(REMOVE_ITEM sources ${P_EXCEPT})
  endif()
  add_library(${target} STATIC ${sources})
  quarvel_warnings(${target})
  target_link_libraries(${target} PUBLIC quarvel_shell ${P_PUBLIC} PRIVATE ${P_PRIVATE})
  quarvel_private_headers(${target})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(P_EXCEPT)
    list(REMOVE_ITEM tests ${P_EXCEPT})
  endif()
  if(tests)
    string(REGEX REPLACE "^quarvel_" "" short ${target})
    quarvel_add_test(${short}_tests SOURCES ${tests} LIBS ${target} quarvel_shell_headless
                     NOT_ON_WINDOWS ${P_NOT_ON_WINDOWS}
                     NOT_ON_WINDOWS_CASES ${P_NOT_ON_WINDOWS_CASES})
  endif()
endfunction()
