if(TOLVA_SANITIZE STREQUAL "address")
    # vptr is left out: COM hands a non-delegating unknown out as an IUnknown (same slots,
    # unrelated C++ types), which is the binary contract and not a fault.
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
