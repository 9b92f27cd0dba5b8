# The crash-reporting module, in the framework's module format, linked privately into the shared code.
juce_add_module("${PROJECT_SOURCE_DIR}/modules/sentry_juce")

# The identity a host sees. AAX and AU are added on macOS when their SDKs are present; the AAX identity is kept
# here in full so that such a build needs no change of code.
set(KESTRIX_FORMATS VST3 LV2 Standalone)
if(NOT KESTRIX_BUILD_PLUGIN)
    # The framework needs one format to compile its plug-in code; it is declared but left out of the build.
    set(KESTRIX_FORMATS Standalone)
elseif(APPLE)
    list(APPEND KESTRIX_FORMATS AU)
    if(DEFINED KESTRIX_AAX_SDK_PATH)
        juce_set_aax_sdk_path("${KESTRIX_AAX_SDK_PATH}")
        list(APPEND KESTRIX_FORMATS AAX)
    endif()
endif()

# On Linux the web view is our own: its page runs in a helper process (kestrix-webview), so the plug-in neither
# links nor loads GTK or WebKit. Elsewhere the framework's web view serves.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(KESTRIX_NEEDS_FRAMEWORK_WEB_VIEW FALSE)
else()
    set(KESTRIX_NEEDS_FRAMEWORK_WEB_VIEW TRUE)
endif()

set(KESTRIX_LV2_URI "https://www.marvane.com/plugins/kestrix")

juce_add_plugin(Kestrix
    PRODUCT_NAME "${KESTRIX_PRODUCT_NAME}"
    DESCRIPTION "${KESTRIX_PRODUCT_NAME}"
    COMPANY_NAME "${KESTRIX_MANUFACTURER}"
    COMPANY_WEBSITE "https://www.marvane.com"
    BUNDLE_ID "com.Marvane.Kestrix"
    AAX_IDENTIFIER "com.Marvane.Kestrix"
    PLUGIN_MANUFACTURER_CODE Mrvn
    PLUGIN_CODE MVKX
    VERSION "${PROJECT_VERSION}"
    IS_SYNTH TRUE
    NEEDS_MIDI_INPUT TRUE
    NEEDS_MIDI_OUTPUT TRUE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    AAX_CATEGORY ePlugInCategory_SWGenerators
    DISABLE_AAX_BYPASS FALSE
    DISABLE_AAX_MULTI_MONO FALSE
    VST3_CATEGORIES Instrument
    LV2URI "${KESTRIX_LV2_URI}"
    NEEDS_CURL TRUE
    NEEDS_WEB_BROWSER ${KESTRIX_NEEDS_FRAMEWORK_WEB_VIEW}
    COPY_PLUGIN_AFTER_BUILD FALSE
    FORMATS ${KESTRIX_FORMATS})

# Debian's JUCE defines the LV2 URI from the plug-in name before the generated defines are read, which leaves the
# bundle with a relative URI that hosts cannot match; the definition here wins.
target_compile_definitions(Kestrix PUBLIC JucePlugin_LV2URI="${KESTRIX_LV2_URI}")

# The framework's umbrella header, for our sources and the tests built on the shared code.
juce_generate_juce_header(Kestrix)

target_sources(Kestrix PRIVATE
    Source/DSP/KestrixPluginProcessor.cpp
    Source/DSP/KestrixPluginFactory.cpp
    Source/WebView/WebViewProtocol.cpp
    Source/UI/ColouredMidiKeyboardComponent.h
    Source/UI/ImageDataCheck.cpp
    Source/UI/OfflineAlert.cpp
    Source/UI/ProductTypeface.cpp
    Source/UI/StatusPages.cpp
    Source/UI/GameBridge.cpp
    Source/UI/KestrixAudioProcessorEditor.cpp
    Source/UI/ScalingResizeContainer.cpp
    Source/UI/CrashWarningComponent.cpp)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_sources(Kestrix PRIVATE
        Source/WebView/WebViewComponent.cpp
        Source/WebView/WebViewHelperProcess.cpp
        Source/WebView/ProcessLauncher.cpp
        Source/WebView/ProcessReaper.cpp
        Source/WebView/XErrorTrap.cpp)
endif()

target_include_directories(Kestrix PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/Source")

target_link_libraries(Kestrix
    PRIVATE
        sentry_juce
        KestrixBinaryData
        KestrixOfflineAlertData
        KestrixTypefaceData
        juce::juce_audio_utils
        juce::juce_gui_extra
        kestrix_system_libraries
        sentry_client
        breakpad::client
    PUBLIC
        kestrix_settings
        juce::juce_recommended_config_flags
        kestrix_warnings)

# A program built on the plug-in's shared code (tests, fuzz targets, benchmarks): it links the static library
# (framework modules included) and compiles with the same include paths and definitions, without compiling the
# framework a second time.
function(kestrix_use_shared_code target)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:Kestrix,INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:Kestrix,COMPILE_DEFINITIONS>)
    target_link_libraries(${target} PRIVATE Kestrix)
endfunction()

if(NOT KESTRIX_BUILD_PLUGIN)
    set_target_properties(Kestrix_Standalone PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
