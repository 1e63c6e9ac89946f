# The Windows build (the `windows` preset): the parts of the project that run on Windows and that
# Debian's cross tools can build, with their tests, which run under Wine.
#
# The desktop application itself is not among them: its Windows backend needs a WebView2 SDK
# that is not available here. What is built: the shared helpers (common/), the Win32 platform
# layer (platform/) and pellisor. Libraries come from what Debian ships for the cross compiler,
# or are header-only and taken from the host's packages (JSON, Boost.Asio/Beast); GoogleTest is
# compiled from the sources that libgtest-dev ships.

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)

find_package(Threads REQUIRED)

# Header-only libraries of the host. Only their own folders are put on the include path, never
# /usr/include itself, which would mix the host's C library headers into the Windows build.
set(quarvel_host_headers_dir ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${quarvel_host_headers_dir})
foreach(lib nlohmann boost)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${lib} ${quarvel_host_headers_dir}/${lib} SYMBOLIC)
endforeach()

add_library(quarvel_json_headers INTERFACE)
target_include_directories(quarvel_json_headers SYSTEM INTERFACE ${quarvel_host_headers_dir})
add_library(nlohmann_json::nlohmann_json ALIAS quarvel_json_headers)

add_library(quarvel_boost_headers INTERFACE)
target_include_directories(quarvel_boost_headers SYSTEM INTERFACE ${quarvel_host_headers_dir})
# Asio on Windows speaks Winsock.
target_link_libraries(quarvel_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS quarvel_boost_headers)

if(QUARVEL_BUILD_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Every test program runs under Wine, in a prefix that belongs to this build folder.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/wine-run ${CMAKE_BINARY_DIR}/wineprefix)
  # Tests that start a built program name it by its build path; Wine's drive Z: is the host's
  # root folder, where Windows itself would take the path as it is.
  set(QUARVEL_TEST_PATH_PREFIX "Z:")
endif()

foreach(dir common platform pellisor)
  add_subdirectory(${dir})
endforeach()
