# Unity builds: up to QUARVEL_UNITY_BATCH_SIZE C++ sources of a target compile as one unit, so
# the heavy headers (the JSON library, Asio, GoogleTest) are parsed and instantiated once per
# batch instead of once per source. The test, tsan, fuzz and windows presets turn it on.
#
# CMake has this built in, but its batch files include each source by its absolute path, so a
# clone in another folder compiles different text and the compiler cache (CompilerCache.cmake)
# cannot share objects between checkouts. Our batches include each source by its path relative
# to the batch, which is the same in every checkout; with the cache's base folder the compiler
# then also names the sources by relative paths, as it does without batches.
#
# A source stays on its own when it has compile settings of its own, is generated, is marked
# SKIP_UNITY_BUILD_INCLUSION, or belongs to more than one target. The batches are
# <target's build folder>/CMakeFiles/<target>.dir/Unity/unity_<n>_cxx.cxx, the names
# scripts/tidy-cached recognises.
option(QUARVEL_UNITY_BUILD "Compile the sources of each target in batches" OFF)
set(QUARVEL_UNITY_BATCH_SIZE 16 CACHE STRING "Sources in one unity batch")

function(quarvel_unity_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    quarvel_unity_targets(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The target's C++ sources that may join a batch, as absolute paths, in the target's order.
function(quarvel_unity_candidates out target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(result)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    string(FIND "${path}" "${CMAKE_BINARY_DIR}/" in_build)
    if(in_build EQUAL 0)
      continue()
    endif()
    set(own_settings FALSE)
    foreach(property GENERATED HEADER_FILE_ONLY SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS
                     COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own_settings TRUE)
      endif()
    endforeach()
    if(NOT own_settings)
      list(APPEND result ${path})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(quarvel_unity_builds)
  if(NOT QUARVEL_UNITY_BUILD)
    return()
  endif()
  quarvel_unity_targets(all_targets ${CMAKE_SOURCE_DIR})
  set(targets)
  foreach(target IN LISTS all_targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      list(APPEND targets ${target})
      # CMake's own batches (CMAKE_UNITY_BUILD, which a build folder may still hold) would take
      # the same file names.
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    endif()
  endforeach()

  # A source of two targets would be marked compiled-elsewhere for both.
  set(seen)
  set(shared)
  foreach(target IN LISTS targets)
    quarvel_unity_candidates(candidates_${target} ${target})
    foreach(path IN LISTS candidates_${target})
      if(path IN_LIST seen)
        list(APPEND shared ${path})
      endif()
      list(APPEND seen ${path})
    endforeach()
  endforeach()

  foreach(target IN LISTS targets)
    set(members)
    foreach(path IN LISTS candidates_${target})
      if(NOT path IN_LIST shared)
        list(APPEND members ${path})
      endif()
    endforeach()
    list(LENGTH members count)
    if(count LESS 2)
      continue()
    endif()
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(batch_dir ${binary_dir}/CMakeFiles/${target}.dir/Unity)
    set(batch 0)
    set(text "")
    set(in_batch 0)
    set(batches)
    foreach(path IN LISTS members)
      file(RELATIVE_PATH relative ${batch_dir} ${path})
      string(APPEND text "#include \"${relative}\"\n")
      math(EXPR in_batch "${in_batch} + 1")
      if(in_batch EQUAL QUARVEL_UNITY_BATCH_SIZE)
        file(CONFIGURE OUTPUT ${batch_dir}/unity_${batch}_cxx.cxx
             CONTENT "/* Sources of ${target}, compiled as one unit (QuarvelUnity.cmake). */\n${text}"
             @ONLY)
        list(APPEND batches ${batch_dir}/unity_${batch}_cxx.cxx)
        math(EXPR batch "${batch} + 1")
        set(text "")
        set(in_batch 0)
      endif()
    endforeach()
    if(in_batch GREATER 0)
      file(CONFIGURE OUTPUT ${batch_dir}/unity_${batch}_cxx.cxx
           CONTENT "/* Sources of ${target}, compiled as one unit (QuarvelUnity.cmake). */\n${text}"
             @ONLY)
      list(APPEND batches ${batch_dir}/unity_${batch}_cxx.cxx)
    endif()
    set_source_files_properties(${members} TARGET_DIRECTORY ${target}
                                PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${batches})
  endforeach()
endfunction()
