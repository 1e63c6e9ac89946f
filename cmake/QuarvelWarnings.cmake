# Warnings for the project's own targets: call quarvel_warnings(<target>).
function(quarvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
endfunction()
