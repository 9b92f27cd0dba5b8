# Sanitizer builds of the tests. They compile everything (framework included) with the chosen sanitizers, so
# they must be set before any target exists.
set(KESTRIX_SANITIZERS "" CACHE STRING "Sanitizers to build the tests with: 'address,undefined' or 'thread' (empty: none)")

if(KESTRIX_SANITIZERS)
    if(NOT KESTRIX_SANITIZERS MATCHES "^(address,undefined|undefined,address|address|undefined|thread)$")
        message(FATAL_ERROR "KESTRIX_SANITIZERS: use 'address,undefined' or 'thread'")
    endif()

    # Frame pointers keep reports readable; a failed UB check must fail the test, not scroll past.
    add_compile_options(-fsanitize=${KESTRIX_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all -O1 -g)
    add_link_options(-fsanitize=${KESTRIX_SANITIZERS})

    # Only the test programs are needed; the plug-in formats are built and loaded by the normal build.
    set(KESTRIX_BUILD_PLUGIN OFF CACHE BOOL "" FORCE)
endif()
