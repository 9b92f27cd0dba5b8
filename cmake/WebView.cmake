# The web view's helper process (kestrix-webview): the only program of ours that links GTK and WebKit. The plug-in
# starts it with exec and looks for it beside its own binary, so it is copied into each bundle; tests built on the
# shared code find it beside themselves.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KESTRIX_WEBVIEW_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.0)

add_executable(kestrix_webview_helper
    Source/WebView/helper/KestrixWebViewHelper.cpp
    Source/WebView/helper/EventPipe.cpp
    Source/WebView/helper/HelperLog.cpp
    Source/WebView/WebViewProtocol.cpp)

target_include_directories(kestrix_webview_helper PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/Source")
# The protocol header is all it shares with the plug-in: nothing here may pull the framework in.
target_link_libraries(kestrix_webview_helper PRIVATE PkgConfig::KESTRIX_WEBVIEW_GTK kestrix_warnings)
# GTK's and WebKit's headers are not ours to keep free of warnings.
get_target_property(kestrixWebViewGtkIncludes PkgConfig::KESTRIX_WEBVIEW_GTK INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(kestrix_webview_helper SYSTEM PRIVATE ${kestrixWebViewGtkIncludes})

set_target_properties(kestrix_webview_helper PROPERTIES
    OUTPUT_NAME kestrix-webview
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")

# It is another process, never loaded into a test: sanitizer builds leave it plain, since GTK's and WebKit's own
# allocations kept for the life of the process would flood the leak checker in every test that starts it.
foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options kestrix_webview_helper ${property})
    if(options)
        list(FILTER options EXCLUDE REGEX "sanitize")
        set_target_properties(kestrix_webview_helper PROPERTIES ${property} "${options}")
    endif()
endforeach()

# The shared code starts the helper, so every program built on it (plug-in formats, tests) has it built first.
add_dependencies(Kestrix kestrix_webview_helper)

# Into each bundle beside the plug-in's binary, and beside the Standalone. Relinking a format copies it again;
# a changed helper makes the formats relink.
foreach(format VST3 LV2 Standalone)
    if(TARGET Kestrix_${format})
        add_dependencies(Kestrix_${format} kestrix_webview_helper)
        set_property(TARGET Kestrix_${format} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:kestrix_webview_helper>")
        add_custom_command(TARGET Kestrix_${format} POST_BUILD
            COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:kestrix_webview_helper>" "$<TARGET_FILE_DIR:Kestrix_${format}>/"
            VERBATIM)
    endif()
endforeach()
