# Build facts, taken when the build is configured: the time stamp, and the commit, branch and
# dirty flag of the source tree when git can tell ("unknown" otherwise). The time stamp is that
# of the commit built (or SOURCE_DATE_EPOCH), not the wall clock: configuring again then leaves
# the generated header as it was and nothing is rebuilt when nothing changed.
string(TIMESTAMP QUARVEL_BUILD_TIMESTAMP "%s" UTC)
set(stamp_from_commit ON)
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(QUARVEL_BUILD_TIMESTAMP "$ENV{SOURCE_DATE_EPOCH}")
  set(stamp_from_commit OFF)
endif()
set(QUARVEL_GIT_COMMIT "unknown")
set(QUARVEL_GIT_BRANCH "unknown")
set(QUARVEL_GIT_DIRTY "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE git_rc
                  OUTPUT_VARIABLE git_out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(git_rc EQUAL 0 AND git_out MATCHES "^[0-9a-f]+$")
    set(QUARVEL_GIT_COMMIT "${git_out}")
    if(stamp_from_commit)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE git_rc
                      OUTPUT_VARIABLE git_out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(git_rc EQUAL 0 AND git_out MATCHES "^[0-9]+$")
        set(QUARVEL_BUILD_TIMESTAMP "${git_out}")
      endif()
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE git_rc
                    OUTPUT_VARIABLE git_out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(git_rc EQUAL 0 AND NOT git_out STREQUAL "")
      # Only characters that cannot break the generated header.
      string(REGEX REPLACE "[^A-Za-z0-9._/+-]" "_" QUARVEL_GIT_BRANCH "${git_out}")
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE git_rc
                    OUTPUT_VARIABLE git_out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(git_rc EQUAL 0)
      if(git_out STREQUAL "")
        set(QUARVEL_GIT_DIRTY "false")
      else()
        set(QUARVEL_GIT_DIRTY "true")
      endif()
    endif()
  endif()
endif()
if(QUARVEL_DEBUG_BUILD)
  set(QUARVEL_BUILD_PROFILE "dev")
else()
  set(QUARVEL_BUILD_PROFILE "prod")
endif()
