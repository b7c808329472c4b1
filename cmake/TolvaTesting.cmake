# tolva_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable; each test case becomes its own CTest test, so ctest -j spreads them.
function(tolva_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock_main Threads::Threads)
    tolva_warnings(${name})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
