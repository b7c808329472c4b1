# Warnings are errors in our own targets; call tolva_warnings(target) on each.
function(tolva_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()
