# Every preset compiles through ccache when it is installed (scripts/install-deps installs it).
# The cache lives outside the tree, in QUARVEL_CACHE_DIR (default ~/.cache/quarvel), so that a
# fresh clone -- CI's, in another folder -- reuses what an earlier build on the same machine
# stored. Paths under the source root are hashed relative to it (base_dir) and the build
# folder's path is left out of the hash (hash_dir off), which is what lets two clones share
# objects; the price is that debug information names the folder of the build that stored them.
# QUARVEL_COMPILER_CACHE=OFF compiles without it.
option(QUARVEL_COMPILER_CACHE "Compile through ccache when it is installed" ON)

# scripts/test spells the same default.
if(DEFINED ENV{QUARVEL_CACHE_DIR})
  set(quarvel_cache_root "$ENV{QUARVEL_CACHE_DIR}")
elseif(DEFINED ENV{HOME})
  set(quarvel_cache_root "$ENV{HOME}/.cache/quarvel")
else()
  set(quarvel_cache_root "/var/tmp/quarvel-cache")
endif()
set(QUARVEL_CACHE_ROOT "${quarvel_cache_root}" CACHE PATH
  "Folder outside the tree for the compiler cache, the clang-tidy results and the prebuilt Windows libraries")

find_program(QUARVEL_CCACHE ccache)
if(QUARVEL_COMPILER_CACHE AND QUARVEL_CCACHE)
  set(quarvel_ccache_dir "${QUARVEL_CACHE_ROOT}/ccache")
  file(MAKE_DIRECTORY "${quarvel_ccache_dir}")
  # The test, tsan, fuzz, windows and release presets together take some 10 GB of objects.
  file(WRITE "${quarvel_ccache_dir}/ccache.conf"
    "max_size = 25G\n"
    "hash_dir = false\n"
    "compression = true\n")
  set(quarvel_launcher
    "${CMAKE_COMMAND}" -E env
    "CCACHE_DIR=${quarvel_ccache_dir}"
    "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
    "${QUARVEL_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER ${quarvel_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${quarvel_launcher})
  message(STATUS "Compiler cache: ${quarvel_ccache_dir}")
endif()
