# Google Breakpad's Linux client for crash capture, and its tools for reading the dumps in tests.
#
# Defines:
#   breakpad::client              IMPORTED static library; include directories make
#                                 "client/linux/handler/exception_handler.h" reachable; brings pthread along
#   BREAKPAD_MINIDUMP_STACKWALK   (cache) path of minidump_stackwalk
#   BREAKPAD_MINIDUMP_DUMP        (cache) path of minidump_dump
#   BREAKPAD_DUMP_SYMS            (cache) path of dump_syms
#
# Debian has no Breakpad, so scripts/build-breakpad.sh builds it into BREAKPAD_ROOT; this file only runs the script
# and reads the layout it leaves (BreakpadLayout.cmake).

include_guard(GLOBAL)

get_filename_component(_breakpadRepoRoot "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(_breakpadScript "${_breakpadRepoRoot}/scripts/build-breakpad.sh")

# Outside the build folder, so that a fresh build folder (or the smoke test's own) reuses the built library.
set(BREAKPAD_ROOT "${_breakpadRepoRoot}/third_party/breakpad"
    CACHE PATH "Where scripts/build-breakpad.sh puts Breakpad")
set(_breakpadLayout "${BREAKPAD_ROOT}/BreakpadLayout.cmake")

# The script holds the pinned version and the compiler flags: editing it reconfigures, and the run below rebuilds.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_breakpadScript}")

# At configure time rather than as a build step: the imported target needs the library's paths now, and the build
# takes seconds. The script runs only when the library is missing or the script has changed since it last ran.
set(_breakpadNeedsBuild TRUE)
if(EXISTS "${_breakpadLayout}" AND NOT "${_breakpadScript}" IS_NEWER_THAN "${_breakpadLayout}")
    include("${_breakpadLayout}")
    if(EXISTS "${BREAKPAD_CLIENT_LIBRARY}")
        set(_breakpadNeedsBuild FALSE)
    endif()
endif()
if(_breakpadNeedsBuild)
    message(STATUS "Building Breakpad into ${BREAKPAD_ROOT}")
    execute_process(COMMAND bash "${_breakpadScript}" "${BREAKPAD_ROOT}"
                    RESULT_VARIABLE _breakpadResult)
    if(NOT _breakpadResult EQUAL 0)
        message(FATAL_ERROR "scripts/build-breakpad.sh failed (${_breakpadResult})")
    endif()
    include("${_breakpadLayout}")
endif()

# Breakpad's handler and dump writer use pthread themselves.
find_package(Threads REQUIRED)

if(NOT TARGET breakpad::client)
    add_library(breakpad::client STATIC IMPORTED GLOBAL)
    # Imported include directories count as system headers, so Breakpad's headers raise none of our warnings.
    set_target_properties(breakpad::client PROPERTIES
        IMPORTED_LOCATION "${BREAKPAD_CLIENT_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${BREAKPAD_INCLUDE_DIRS}"
        INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()

# Cache entries so that tests (and a developer) can name other builds of the tools; an entry whose file has gone
# (a new BREAKPAD_ROOT, a cleaned third_party) follows the layout again.
foreach(_breakpadTool minidump_stackwalk minidump_dump dump_syms)
    string(TOUPPER "${_breakpadTool}" _breakpadVariable)
    set(_breakpadVariable "BREAKPAD_${_breakpadVariable}")
    if(DEFINED CACHE{${_breakpadVariable}} AND NOT EXISTS "${${_breakpadVariable}}")
        unset(${_breakpadVariable} CACHE)
    endif()
    set(${_breakpadVariable} "${${_breakpadVariable}_PATH}" CACHE FILEPATH "Breakpad's ${_breakpadTool}")
endforeach()
