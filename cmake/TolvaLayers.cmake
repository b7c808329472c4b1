# The layers inside the converter module, and the one test of which headers a target reads.

# tolva_include_test(<test> <what> <rules...>): the test <test> checks after the build that each
# rule's target has read only the headers it may and every folder it must
# (TolvaIncludeCheck.cmake has the form of a rule).
function(tolva_include_test test what)
    if(TOLVA_BUILD_TESTS AND CMAKE_GENERATOR MATCHES "Ninja")
        add_test(NAME ${test}
            COMMAND ${CMAKE_COMMAND} -DTREE=${PROJECT_SOURCE_DIR} -DBUILD=${CMAKE_BINARY_DIR}
                    -DNINJA=${CMAKE_MAKE_PROGRAM} "-DWHAT=${what}" "-DRULES=${ARGN}"
                    -P ${PROJECT_SOURCE_DIR}/cmake/TolvaIncludeCheck.cmake)
    endif()
endfunction()

# tolva_layer(<target> [USES <layers...>]): <target> is a layer above the layers it uses. It
# links them, and may read the headers of its own folder, of theirs and of those beneath them,
# besides the public ones; it must read a header of each one it uses, so the link graph is
# the include graph. The test layer_includes (tolva_layer_test) checks both after the build.
function(tolva_layer target)
    cmake_parse_arguments(L "" "" "USES" ${ARGN})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        set(scope INTERFACE)
    elseif(type MATCHES "^(STATIC|SHARED)_LIBRARY$")
        set(scope PUBLIC)
    else()
        set(scope PRIVATE)
    endif()
    get_target_property(may ${target} SOURCE_DIR)
    set(must "")
    foreach(used IN LISTS L_USES)
        get_property(beneath TARGET ${used} PROPERTY TOLVA_MAY_READ)
        if(NOT beneath)
            message(FATAL_ERROR "layer ${target} uses ${used}, which is not a layer below it")
        endif()
        target_link_libraries(${target} ${scope} ${used})
        get_target_property(folder ${used} SOURCE_DIR)
        list(APPEND may ${beneath})
        list(APPEND must ${folder})
    endforeach()
    list(REMOVE_DUPLICATES may)
    set_property(TARGET ${target} PROPERTY TOLVA_MAY_READ ${may})
    list(JOIN may "|" may)
    list(JOIN must "|" must)
    set_property(GLOBAL APPEND PROPERTY TOLVA_LAYER_RULES "${target}=${may}=${must}")
endfunction()

# tolva_layer_test(): the test layer_includes over every layer declared so far.
function(tolva_layer_test)
    get_property(rules GLOBAL PROPERTY TOLVA_LAYER_RULES)
    tolva_include_test(layer_includes "the module's layers" ${rules})
endfunction()
