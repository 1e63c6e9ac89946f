# The Linux builds link with LLVM's linker when it is installed (scripts/install-deps installs
# it): the test programs carry sanitizers and full debug information, and the binutils linker
# spends two to three times as long on each of them, which on a two-core machine adds minutes
# to every cold build. The Windows build chooses its linker in WindowsBuild.cmake.
if(NOT WIN32)
  find_program(QUARVEL_LLD ld.lld)
  if(QUARVEL_LLD)
    add_link_options(-fuse-ld=lld)
  else()
    message(STATUS "ld.lld not found: linking with the default linker")
  endif()
endif()
