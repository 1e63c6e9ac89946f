# The Windows build (the `windows` preset): the parts of the project that run on Windows and that
# Debian's cross tools can build, with their tests, which run under Wine.
#
# Everything but the desktop backend, whose Windows form needs a WebView2 SDK that is not
# available here: the shared helpers (common/), the logging facade (log/), the Win32 platform
# layer (platform/), pellisor, the shell with its headless backend, the application
# (quarvel.exe), every plugin and the stand-in agent; the tools the build runs come from a host
# build (HostTools.cmake). Libraries come
# from what Debian ships for the cross compiler (zlib), are header-only and taken from the
# host's packages (JSON, Boost.Asio/Beast, fmt, spdlog), or are compiled from Debian's source
# packages (bzip2, zstd, libcurl, brotli, libsodium, libpng, PortAudio); GoogleTest is compiled
# from the sources that libgtest-dev ships.

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)

# LLVM's linker, which scripts/install-deps puts where the cross compiler looks for it: the cross
# binutils' linker takes minutes on each test program that holds the shell (its unity objects
# carry tens of thousands of COMDAT sections), LLVM's about a second.
if(EXISTS /usr/bin/${QUARVEL_MINGW_PREFIX}-ld.lld)
  add_link_options(-fuse-ld=lld)
else()
  message(WARNING "/usr/bin/${QUARVEL_MINGW_PREFIX}-ld.lld is missing (scripts/install-deps links "
                  "it): the Windows build links with the much slower binutils linker")
endif()

find_package(Threads REQUIRED)

# Header-only libraries of the host. Only their own folders are put on the include path, never
# /usr/include itself, which would mix the host's C library headers into the Windows build.
set(quarvel_host_headers_dir ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${quarvel_host_headers_dir})
foreach(lib nlohmann boost fmt spdlog)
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

# fmt in its header-only form: its compiled library has no mingw-w64 build in Debian.
add_library(quarvel_fmt_headers INTERFACE)
target_include_directories(quarvel_fmt_headers SYSTEM INTERFACE ${quarvel_host_headers_dir})
target_compile_definitions(quarvel_fmt_headers INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS quarvel_fmt_headers)

# zlib: Debian's mingw-w64 build, linked statically like everything else.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB)
if(NOT ZLIB_FOUND)
  message(FATAL_ERROR "zlib for mingw-w64 is missing: run scripts/install-deps (libz-mingw-w64-dev)")
endif()

# bzip2 and zstd from Debian's source packages, compiled with the cross compiler once per
# version and machine (see DebianSource.cmake and the recipes in cmake/windows-libs/): the ZIP
# code needs their decompressors, its tests their compressors too. They are optimised, since
# the tests push megabytes through them.
include(DebianSource)
set(bzip2_dsc ed9c40f4de3f9e064535e15eac1c61a0f606763db98f4579dbc04067b94a8944)
quarvel_debian_source(bzip2 1.0.8-5 ${bzip2_dsc} bzip2_dir)
quarvel_prebuilt_library(BZip2::BZip2 bzip2 ${bzip2_dir} ${bzip2_dsc} libbz2.a)

set(zstd_dsc 8f602f92b575aa8b5e979196fb6ee82d78f233521dc9636526d3ecba1f63c1b1)
quarvel_debian_source(libzstd 1.5.4+dfsg2-5 ${zstd_dsc} zstd_dir)
# Under the name the Linux build's pkg-config lookup gives it.
quarvel_prebuilt_library(PkgConfig::ZSTD zstd ${zstd_dir} ${zstd_dsc} libzstd.a)

# libcurl, static, with Schannel for TLS (the system's certificate store) and zlib. Its own
# CMake build does the work (cmake/windows-libs/curl). secur32 is loaded by libcurl at run time.
set(curl_dsc 2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4)
quarvel_debian_source(curl 7.88.1-10+deb12u15 ${curl_dsc} curl_dir)
quarvel_prebuilt_library(CURL::libcurl curl ${curl_dir} ${curl_dsc} libcurl.a
  LINK ZLIB::ZLIB ws2_32 crypt32 advapi32 bcrypt DEFINES CURL_STATICLIB)

# spdlog in its header-only form over the header-only fmt above (the host's package, too, is
# built with an external fmt); its headers are among the host's linked in above.
add_library(quarvel_spdlog_headers INTERFACE)
target_include_directories(quarvel_spdlog_headers SYSTEM INTERFACE ${quarvel_host_headers_dir})
target_compile_definitions(quarvel_spdlog_headers INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
target_link_libraries(quarvel_spdlog_headers INTERFACE fmt::fmt Threads::Threads)
add_library(spdlog::spdlog ALIAS quarvel_spdlog_headers)

# brotli's encoder and decoder, under the name the Linux build's pkg-config lookup gives them.
set(brotli_dsc 8c4c86748ec9770e08b60233d658593650444b04a452dc5b607ed5b5537b683e)
quarvel_debian_source(brotli 1.0.9-2 ${brotli_dsc} brotli_dir)
quarvel_prebuilt_library(PkgConfig::BROTLI brotli ${brotli_dir} ${brotli_dsc}
  libbrotlienc.a libbrotlidec.a libbrotlicommon.a)

# libsodium, under the name of the Linux build's pkg-config lookup. Its random numbers come
# from advapi32's RtlGenRandom.
set(sodium_dsc 2c23c57b5a9385dab5a1916014c9b5f2cdd7dadeb8a35b28c1bfb603ce7095c4)
quarvel_debian_source(libsodium 1.0.18-1+deb12u1 ${sodium_dsc} sodium_dir)
quarvel_prebuilt_library(PkgConfig::QUARVEL_SODIUM sodium ${sodium_dir} ${sodium_dsc} libsodium.a
  LINK advapi32 DEFINES SODIUM_STATIC)

# libpng, over zlib.
set(png_dsc 7b86211030a34deb6b0a2cd7e1d9db0fe92443fd30cab537fb89b1e7f7c9f188)
quarvel_debian_source(libpng1.6 1.6.39-2+deb12u5 ${png_dsc} png_dir)
quarvel_prebuilt_library(PNG::PNG png ${png_dir} ${png_dsc} libpng16.a LINK ZLIB::ZLIB)

# PortAudio with its Windows host APIs (MME, DirectSound, WASAPI, WDM kernel streaming), under
# the name of the Linux build's pkg-config lookup.
set(portaudio_dsc 8b38648192c81a15a01b4873b3023ec4b076c878fb6772463755e4a451e196af)
quarvel_debian_source(portaudio19 19.6.0-1.2 ${portaudio_dsc} portaudio_dir)
quarvel_prebuilt_library(PkgConfig::PORTAUDIO portaudio ${portaudio_dir} ${portaudio_dsc}
  libportaudio.a LINK winmm ole32 uuid setupapi advapi32 user32)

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

# The programs the build runs (cmake/HostTools.cmake).
quarvel_host_tools_build()

file(GLOB quarvel_plugin_dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/plugins/*)
list(SORT quarvel_plugin_dirs)
set(quarvel_windows_dirs common log platform pellisor shell app ${quarvel_plugin_dirs} tools tests/e2e)
foreach(dir IN LISTS quarvel_windows_dirs)
  add_subdirectory(${dir})
endforeach()
