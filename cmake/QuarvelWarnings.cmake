# Warnings for the project's own targets: call quarvel_warnings(<target>).
# The test preset turns them into errors, so a warning cannot slip into main unnoticed.
option(QUARVEL_WERROR "Treat compiler warnings in the project's own code as errors" OFF)

function(quarvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  if(QUARVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
