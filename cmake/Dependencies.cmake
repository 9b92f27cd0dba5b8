# Debian's JUCE: the CMake package from juce-modules-source, module sources under /usr/share/juce/modules.
find_package(JUCE 7.0.5 CONFIG REQUIRED)

# Debian's JUCE carries no codec, zlib or image sources, so the framework is built against the system's libraries.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KESTRIX_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisfile vorbisenc ogg zlib libpng libjpeg)
pkg_check_modules(KESTRIX_CURL REQUIRED IMPORTED_TARGET libcurl)

add_library(kestrix_system_libraries INTERFACE)
target_link_libraries(kestrix_system_libraries INTERFACE PkgConfig::KESTRIX_CODECS PkgConfig::KESTRIX_CURL)
# Debian's juce_core.h already switches the bundled codec sources off; these switch the formats themselves on.
target_compile_definitions(kestrix_system_libraries INTERFACE JUCE_USE_FLAC=1 JUCE_USE_OGGVORBIS=1)

# Some warnings come from the framework's own sources, which we cannot change: GCC 12 takes ListenerList's
# iterator bookkeeping for a dangling pointer, the curl backend uses a call libcurl has deprecated, and the bundled
# lilv (plug-in hosting in tests) formats a name GCC cannot prove non-null. They are switched off for the
# framework's module sources only; our own code keeps the full set.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    file(GLOB KESTRIX_FRAMEWORK_SOURCES "${JUCE_MODULES_DIR}/juce_*/juce_*.cpp")
    set_source_files_properties(${KESTRIX_FRAMEWORK_SOURCES} PROPERTIES
        COMPILE_OPTIONS "-Wno-dangling-pointer;-Wno-deprecated-declarations;-Wno-format-overflow")
endif()

# Our own code builds with the framework's recommended warnings; CI turns them into errors.
add_library(kestrix_warnings INTERFACE)
target_link_libraries(kestrix_warnings INTERFACE juce::juce_recommended_warning_flags)
if(KESTRIX_WARNINGS_AS_ERRORS)
    target_compile_options(kestrix_warnings INTERFACE -Werror)
endif()

# The framework's FLAC decoder shifts negative samples left, which C++17 leaves undefined (C++20 defines it as
# the arithmetic it means). Our sanitizer builds keep every other check on that file.
if(KESTRIX_SANITIZERS MATCHES "undefined")
    set_property(SOURCE "${JUCE_MODULES_DIR}/juce_audio_formats/juce_audio_formats.cpp"
        APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=shift-base)
endif()
