# Libraries that Debian ships for the host but not for the cross compiler are compiled from
# Debian's own source packages, pinned to one version and checked against the SHA-256 of that
# version's .dsc (which in turn holds the checksums of the tarballs that dpkg-source verifies
# while it unpacks). `apt-get source` needs the archive's source lists, which
# scripts/install-deps enables.
#
# Both the unpacked source and the compiled library are kept outside the tree, in
# QUARVEL_CACHE_ROOT (cmake/CompilerCache.cmake), under names that carry the .dsc's checksum and
# a digest of how the library was built. A library is therefore fetched and compiled once per
# version and machine, whichever clone or build folder asks for it first; the others import it.

# quarvel_debian_source(<package> <version> <dsc-sha256> <out-var>)
# Sets <out-var> to the folder of the unpacked source package, Debian's patches applied.
function(quarvel_debian_source package version dsc_sha256 out_var)
  string(SUBSTRING ${dsc_sha256} 0 16 short)
  set(work ${QUARVEL_CACHE_ROOT}/debian-sources/${package}-${version}-${short})
  set(tree ${work}/tree)
  set(${out_var} ${tree} PARENT_SCOPE)
  if(EXISTS ${work}/unpacked)
    return()
  endif()
  # Another configure (a second clone, a second preset) may be fetching the same package.
  file(MAKE_DIRECTORY ${QUARVEL_CACHE_ROOT}/debian-sources)
  file(LOCK ${work}.lock GUARD FUNCTION TIMEOUT 600)
  if(EXISTS ${work}/unpacked)
    return()
  endif()

  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  message(STATUS "Fetching Debian's source package ${package}=${version}")
  # --only-source: <package> names a source package even where a binary package of that name
  # exists, whose version apt would otherwise look for (and then fetch another source version).
  execute_process(
    COMMAND apt-get source --download-only --only-source ${package}=${version}
    WORKING_DIRECTORY ${work}
    RESULT_VARIABLE failed
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(failed)
    message(FATAL_ERROR
      "Could not fetch Debian's source package ${package}=${version}, which the Windows build "
      "compiles because Debian ships no mingw-w64 build of it. Either the network or Debian's "
      "archive cannot be reached, or the source lists are not enabled (run scripts/install-deps), "
      "or the archive no longer holds this version (then pin the version it holds, with the "
      "SHA-256 of its .dsc, in cmake/WindowsBuild.cmake). apt-get said:\n${output}")
  endif()

  # The .dsc's name carries the version without its epoch.
  string(REGEX REPLACE "^[0-9]+:" "" file_version ${version})
  set(dsc ${work}/${package}_${file_version}.dsc)
  if(NOT EXISTS ${dsc})
    message(FATAL_ERROR "apt-get source gave no ${package}_${file_version}.dsc:\n${output}")
  endif()
  file(SHA256 ${dsc} actual)
  if(NOT actual STREQUAL dsc_sha256)
    message(FATAL_ERROR
      "${dsc} has SHA-256 ${actual}, not the pinned ${dsc_sha256}: the source package is not "
      "the one this build was checked with")
  endif()

  execute_process(
    COMMAND dpkg-source -x ${dsc} ${tree}
    WORKING_DIRECTORY ${work}
    RESULT_VARIABLE failed
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(failed)
    message(FATAL_ERROR "dpkg-source could not unpack ${dsc}:\n${output}")
  endif()
  file(TOUCH ${work}/unpacked)
endfunction()

# quarvel_prebuilt_library(<target> <recipe> <source-dir> <dsc-sha256> <library file>...
#                          [OPTIONS <-DNAME=VALUE>...] [LINK <library or target>...]
#                          [DEFINES <definition>...])
# Compiles the source package in <source-dir> with the recipe project cmake/windows-libs/<recipe>
# and this build's toolchain, installs it into the cache, and defines <target> as an imported
# static library: the first <library file> (in <prefix>/lib) is the target's own, the others
# (a library split into several archives) are linked after it in the order given, then the
# LINK items (system libraries, other targets); headers are in <prefix>/include. OPTIONS are
# handed to the recipe's configure step, DEFINES to the target's users (such as the macro that
# tells a library's headers it is linked statically). The cache entry's name is a digest of the
# source's checksum, the recipe, the options, the toolchain file and the compiler's version, so
# a change to any of them builds a new entry and never reuses a stale one.
function(quarvel_prebuilt_library target recipe source_dir dsc_sha256)
  cmake_parse_arguments(PARSE_ARGV 4 arg "" "" "OPTIONS;LINK;DEFINES")
  set(libraries ${arg_UNPARSED_ARGUMENTS})
  if(NOT libraries)
    message(FATAL_ERROR "quarvel_prebuilt_library(${target}): no library file named")
  endif()
  set(recipe_dir ${CMAKE_SOURCE_DIR}/cmake/windows-libs/${recipe})
  file(READ ${recipe_dir}/CMakeLists.txt recipe_text)
  file(READ ${CMAKE_TOOLCHAIN_FILE} toolchain_text)
  execute_process(COMMAND ${CMAKE_C_COMPILER} --version OUTPUT_VARIABLE compiler_version)
  set(inputs "${dsc_sha256}\n${recipe_text}\n")
  if(arg_OPTIONS)
    # (Only when there are some, so that the entries of recipes without options keep their name.)
    string(APPEND inputs "${arg_OPTIONS}\n")
  endif()
  string(SHA256 key "${inputs}${toolchain_text}\n${compiler_version}")
  string(SUBSTRING ${key} 0 16 key)
  set(prefix ${QUARVEL_CACHE_ROOT}/windows-libs/${recipe}-${key})

  if(NOT EXISTS ${prefix}/built)
    file(MAKE_DIRECTORY ${QUARVEL_CACHE_ROOT}/windows-libs)
    file(LOCK ${prefix}.lock GUARD FUNCTION TIMEOUT 1200)
    if(NOT EXISTS ${prefix}/built)
      message(STATUS "Building ${recipe} for Windows into ${prefix}")
      set(scratch ${prefix}.build)
      file(REMOVE_RECURSE ${scratch} ${prefix})
      string(JOIN ";" options ${arg_OPTIONS})
      foreach(step
          "${CMAKE_COMMAND};-S;${recipe_dir};-B;${scratch};-G;Ninja;-DCMAKE_BUILD_TYPE=Release;-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE};-DSOURCE_DIR=${source_dir};-DCMAKE_INSTALL_PREFIX=${prefix};${options}"
          "${CMAKE_COMMAND};--build;${scratch}"
          "${CMAKE_COMMAND};--install;${scratch}")
        execute_process(COMMAND ${step} RESULT_VARIABLE failed OUTPUT_VARIABLE output
                        ERROR_VARIABLE output)
        if(failed)
          file(REMOVE_RECURSE ${prefix})
          message(FATAL_ERROR "Building ${recipe} for Windows failed at `${step}`:\n${output}")
        endif()
      endforeach()
      file(REMOVE_RECURSE ${scratch})
      file(TOUCH ${prefix}/built)
    endif()
  endif()

  list(TRANSFORM libraries PREPEND ${prefix}/lib/)
  list(POP_FRONT libraries own)
  list(APPEND libraries ${arg_LINK})
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${own}
    INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include
    INTERFACE_LINK_LIBRARIES "${libraries}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}")
endfunction()
