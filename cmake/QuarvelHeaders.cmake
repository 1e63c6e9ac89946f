# The header boundary. Sources name a header by its path from the top of the tree
# ("shell/app.h"), but the top of the tree is on no include path. Each library gets include
# roots in the build folder instead, made of symbolic links to the headers where they are:
#
#   include-roots/public/<target>   the headers it declares public; PUBLIC, so whatever links
#                                   the library sees them, and nothing else of it;
#   include-roots/private/<target>  its own folders whole; PRIVATE, for its own sources, and
#                                   given to the tests defined beside it (quarvel_add_test);
#   include-roots/testing/shared    the helpers tests share (common/testing, log/testing, ...),
#                                   for tests and benchmarks only.
#
# A header left off the public list cannot be included from another target: the compiler does
# not find it. The roots are made again at every configure, so a header taken off the list is
# gone from them at once.

set(QUARVEL_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include-roots)

# Links `path` (a file or folder in the source tree) into `root` under its path from the top.
function(quarvel_link_into_root root path)
  cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
  string(REGEX REPLACE "/$" "" path "${path}")
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "quarvel headers: ${path} does not exist")
  endif()
  cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
  cmake_path(GET rel PARENT_PATH parent)
  file(MAKE_DIRECTORY ${root}/${parent})
  file(CREATE_LINK ${path} ${root}/${rel} SYMBOLIC)
endfunction()

# The folder of one include root, emptied: what an earlier configure linked there is gone.
function(quarvel_fresh_root out kind name)
  set(root ${QUARVEL_INCLUDE_ROOTS}/${kind}/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# quarvel_public_headers(<target> <header> ...): the headers, relative to this folder, that the
# targets linking <target> may include.
function(quarvel_public_headers target)
  quarvel_fresh_root(root public ${target})
  foreach(header IN LISTS ARGN)
    quarvel_link_into_root(${root} ${header})
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# quarvel_private_headers(<target> [<folder> ...]): the folders, relative to this folder
# (default: this folder), whose headers <target>'s own sources include. Tests defined later in
# this folder see them too.
function(quarvel_private_headers target)
  set(folders ${ARGN})
  if(NOT folders)
    set(folders .)
  endif()
  quarvel_fresh_root(root private ${target})
  foreach(folder IN LISTS folders)
    quarvel_link_into_root(${root} ${folder})
  endforeach()
  target_include_directories(${target} PRIVATE ${root})
  set_property(DIRECTORY APPEND PROPERTY QUARVEL_PRIVATE_ROOTS ${root})
endfunction()

# The private roots of the libraries defined so far in this folder, for its tests.
function(quarvel_folder_private_roots out)
  get_property(roots DIRECTORY PROPERTY QUARVEL_PRIVATE_ROOTS)
  set(${out} ${roots} PARENT_SCOPE)
endfunction()

# The helpers tests and benchmarks share.
quarvel_fresh_root(quarvel_testing_root testing shared)
foreach(folder common/testing log/testing platform/testing pellisor/tests/support shell/tests
               tests bench)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${folder})
    quarvel_link_into_root(${quarvel_testing_root} ${CMAKE_SOURCE_DIR}/${folder})
  endif()
endforeach()
add_library(quarvel_testing_headers INTERFACE)
target_include_directories(quarvel_testing_headers INTERFACE ${quarvel_testing_root})
