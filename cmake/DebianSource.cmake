# Libraries that Debian ships for the host but not for the cross compiler are compiled from
# Debian's own source packages, pinned to one version and checked against the SHA-256 of that
# version's .dsc (which in turn holds the checksums of the tarballs that dpkg-source verifies
# while it unpacks). `apt-get source` needs the archive's source lists, which
# scripts/install-deps enables. The unpacked tree is kept in the build folder, so only the first
# configure of a build folder goes to the network.

# quarvel_debian_source(<package> <version> <dsc-sha256> <out-var>)
# Sets <out-var> to the folder of the unpacked source package, Debian's patches applied.
function(quarvel_debian_source package version dsc_sha256 out_var)
  set(work ${CMAKE_BINARY_DIR}/debian-sources/${package}-${version})
  set(tree ${work}/tree)
  set(${out_var} ${tree} PARENT_SCOPE)
  if(EXISTS ${work}/unpacked)
    return()
  endif()

  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  message(STATUS "Fetching Debian's source package ${package}=${version}")
  execute_process(
    COMMAND apt-get source --download-only ${package}=${version}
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
