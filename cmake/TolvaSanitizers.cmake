if(TOLVA_SANITIZE STREQUAL "address")
    # vptr is left out here: tests call objects through the binary contract's slot layouts
    # (a non-delegating unknown as an IUnknown, primary tables as plain slot structs), which
    # are unrelated C++ types. Host-side code on the kit's base is checked with vptr on by
    # host_ubsan_tests.
    set(_tolva_san -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
                   -fno-omit-frame-pointer)
elseif(TOLVA_SANITIZE STREQUAL "thread")
    set(_tolva_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT TOLVA_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TOLVA_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_tolva_san)
    add_compile_options(${_tolva_san})
    add_link_options(${_tolva_san})
endif()
