# Warnings in our own targets; call tolva_warnings(target) on each. They are errors only where we
# choose the compiler (our presets, CI): a newer compiler's new warnings must not break a user's
# build of the tree, of tolva-convert or of an example.
option(TOLVA_WERROR "Treat warnings in Tolva's own targets as errors" OFF)

function(tolva_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(TOLVA_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
