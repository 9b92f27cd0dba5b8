find_package(GTest REQUIRED)
include(GoogleTest)

# Each test binary runs with a HOME of its own, so log files, crash folders and settings land in the build tree
# and tests never see a user's files or each other's.
set(KESTRIX_TEST_HOMES "${CMAKE_BINARY_DIR}/test-homes")

# A test binary built on the plug-in's shared code.
# PARALLEL: the binary's tests give every process that writes under HOME a HOME of its own, so they may run side
# by side; otherwise they take turns.
function(kestrix_add_test_binary name)
    cmake_parse_arguments(ARG "PARALLEL" "MAIN" "SOURCES" ${ARGN})

    add_executable(${name} ${ARG_SOURCES} ${ARG_MAIN})
    target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    kestrix_use_shared_code(${name})
    target_compile_definitions(${name} PRIVATE KESTRIX_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)

    set(home "${KESTRIX_TEST_HOMES}/${name}")
    file(MAKE_DIRECTORY "${home}")
    if(ARG_PARALLEL)
        set(lock "")
    else()
        # Tests of one binary share its HOME, so they take turns; different binaries run side by side.
        set(lock RESOURCE_LOCK ${name})
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES
            ENVIRONMENT "HOME=${home}"
            ${lock})
endfunction()

kestrix_add_test_binary(kestrix_tests
    MAIN tests/support/JuceTestMain.cpp
    SOURCES
        tests/ProcessorTests.cpp
        tests/SamplerTests.cpp
        tests/AssertionTests.cpp
        tests/FeedbackDialogTests.cpp
        tests/SentryScopeTests.cpp
        tests/SentryTransportTests.cpp
        tests/StatusPagesTests.cpp
        tests/OfflineAlertTests.cpp
        tests/ColouredKeyboardTests.cpp
        tests/GameBridgeTests.cpp
        tests/ScalingContainerTests.cpp
        tests/ProductTypefaceTests.cpp
        tests/support/ProductTypefaceEnvironment.cpp)

# The tests that draw text run once more as on a machine without a single font: the framework takes the folders it
# looks for fonts in from JUCE_FONT_PATH, here an empty one, so they must pass with the typeface the program carries.
set(KESTRIX_NO_FONTS_FOLDER "${CMAKE_BINARY_DIR}/no-fonts")
file(MAKE_DIRECTORY "${KESTRIX_NO_FONTS_FOLDER}")
add_test(NAME TextWithoutMachineFonts
    COMMAND kestrix_tests "--gtest_filter=KeyboardTest.*:CrashWarningTest.*:FeedbackDialog.*:FeedbackDialogTest.EachStateRendersAsDesigned:ProductTypeface.*")
set_tests_properties(TextWithoutMachineFonts PROPERTIES
    ENVIRONMENT "HOME=${KESTRIX_TEST_HOMES}/kestrix_tests;JUCE_FONT_PATH=${KESTRIX_NO_FONTS_FOLDER}"
    RESOURCE_LOCK kestrix_tests)

# Pictures that tests render for a person to look at (the feedback dialog in each of its states).
target_compile_definitions(kestrix_tests PRIVATE KESTRIX_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output")

# The crash-reporting tests read events and requests back with a strict JSON parser.
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(kestrix_tests PRIVATE nlohmann_json::nlohmann_json)

# The editor with the game's real web view: each editor starts the web view's helper process, embedded in an X
# window, so these tests need a display, and the end-to-end ones play the stand-in game page from its loopback
# server.
kestrix_add_test_binary(kestrix_editor_tests
    MAIN tests/support/JuceTestMain.cpp
    SOURCES
        tests/EditorTests.cpp
        tests/EditorEndToEndTests.cpp
        tests/WebViewComponentTests.cpp
        tests/HelperProcessTests.cpp
        tests/HostilePageTests.cpp
        tests/support/ScreenCapture.cpp)

# A stand-in for the web view's helper that breaks the protocol, floods or fails on purpose (the real helper cannot
# be made to), for the plug-in's side of the helper process.
add_executable(kestrix_fake_webview_helper
    tests/support/FakeWebViewHelper.cpp
    Source/WebView/WebViewProtocol.cpp)
target_include_directories(kestrix_fake_webview_helper PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/Source")
find_package(X11 REQUIRED)
target_link_libraries(kestrix_fake_webview_helper PRIVATE X11::X11 kestrix_warnings)
target_compile_definitions(kestrix_editor_tests PRIVATE
    KESTRIX_FAKE_WEBVIEW_HELPER="$<TARGET_FILE:kestrix_fake_webview_helper>")
add_dependencies(kestrix_editor_tests kestrix_fake_webview_helper)

# A binary of its own, because it replaces the process's allocator to count what the audio thread allocates.
kestrix_add_test_binary(kestrix_allocation_tests
    MAIN tests/support/JuceTestMain.cpp
    SOURCES
        tests/AllocationTests.cpp)

# The threads of a running plug-in at once; the ThreadSanitizer build runs this binary alone.
kestrix_add_test_binary(kestrix_threading_tests
    MAIN tests/support/JuceTestMain.cpp
    SOURCES
        tests/ThreadingTests.cpp)

# Crash capture end to end. The binary runs itself again as the child that crashes (tests/support/CrashTestMain.cpp);
# each child gets a HOME of its own. A small library of its own stands for code outside the plug-in.
add_library(kestrix_foreign_thread SHARED tests/support/ForeignThread.cpp)
target_link_libraries(kestrix_foreign_thread PRIVATE Threads::Threads kestrix_warnings)

kestrix_add_test_binary(kestrix_crash_tests
    PARALLEL
    MAIN tests/support/CrashTestMain.cpp
    SOURCES
        tests/CrashCaptureTests.cpp
        tests/support/CrashChild.cpp)
target_link_libraries(kestrix_crash_tests PRIVATE kestrix_foreign_thread)
# Two copies of the crash-reporting module for one child, as a host holds the plug-in's VST3 and LV2 at once: each a
# shared library with the plug-in's shared code inside, keeping every symbol but its own entry points to itself.
foreach(copy a b)
    add_library(kestrix_crash_module_copy_${copy} SHARED tests/support/CrashModuleCopy.cpp)
    kestrix_use_shared_code(kestrix_crash_module_copy_${copy})
    target_link_options(kestrix_crash_module_copy_${copy} PRIVATE -Wl,--exclude-libs,ALL)
    add_dependencies(kestrix_crash_tests kestrix_crash_module_copy_${copy})
endforeach()
target_compile_definitions(kestrix_crash_tests PRIVATE
    KESTRIX_CRASH_MODULE_COPY_A="$<TARGET_FILE:kestrix_crash_module_copy_a>"
    KESTRIX_CRASH_MODULE_COPY_B="$<TARGET_FILE:kestrix_crash_module_copy_b>")
# Breakpad's own tools read the minidumps the children upload.
target_compile_definitions(kestrix_crash_tests PRIVATE
    KESTRIX_MINIDUMP_STACKWALK="${BREAKPAD_MINIDUMP_STACKWALK}"
    KESTRIX_DUMP_SYMS="${BREAKPAD_DUMP_SYMS}")

kestrix_add_test_binary(kestrix_lifecycle_tests
    MAIN tests/support/PlainTestMain.cpp
    SOURCES
        tests/LifecycleTests.cpp
        tests/CrashReportingSetUpTests.cpp)
# The set-up tests read back what the crash-reporting client was given.
target_link_libraries(kestrix_lifecycle_tests PRIVATE sentry_client)

# The web view's message protocol on fixed bytes, and its helper process driven over its pipes under a display.
# Neither needs the framework: the binary compiles the protocol itself and starts the helper built beside it.
add_executable(kestrix_webview_tests
    tests/support/PlainTestMain.cpp
    tests/WebViewProtocolTests.cpp
    tests/WebViewHelperTests.cpp
    Source/WebView/WebViewProtocol.cpp)
target_include_directories(kestrix_webview_tests PRIVATE
    "${CMAKE_CURRENT_SOURCE_DIR}/Source"
    "${CMAKE_CURRENT_SOURCE_DIR}/tests")
target_link_libraries(kestrix_webview_tests PRIVATE GTest::gtest Threads::Threads X11::X11 kestrix_warnings)
# Where the helper was built; ctest names it too, and a run by hand may name another.
target_compile_definitions(kestrix_webview_tests PRIVATE KESTRIX_WEBVIEW_HELPER_PATH="$<TARGET_FILE:kestrix_webview_helper>")
add_dependencies(kestrix_webview_tests kestrix_webview_helper)
file(MAKE_DIRECTORY "${KESTRIX_TEST_HOMES}/kestrix_webview_tests")
gtest_discover_tests(kestrix_webview_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES
        ENVIRONMENT "HOME=${KESTRIX_TEST_HOMES}/kestrix_webview_tests;KESTRIX_WEBVIEW_HELPER=${CMAKE_BINARY_DIR}/kestrix-webview")

if(KESTRIX_BUILD_PLUGIN)
    # The host side is a program of its own, as a real host is: the framework built with plug-in hosting (and
    # without a web view of its own), loading the bundles from the build's artefact folders. The framework and the
    # host-side helpers are compiled once into a library that the host tests and the editor benchmarks share.
    add_library(kestrix_test_host STATIC
        tests/support/EditorHost.cpp
        tests/support/ScreenCapture.cpp)
    target_compile_definitions(kestrix_test_host PUBLIC
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_LV2=1
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        # The tests run the host's message loop until what they wait for has happened.
        JUCE_MODAL_LOOPS_PERMITTED=1
        KESTRIX_VST3_BUNDLE="$<TARGET_GENEX_EVAL:Kestrix_VST3,$<TARGET_PROPERTY:Kestrix_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>"
        KESTRIX_LV2_BUNDLE="$<TARGET_GENEX_EVAL:Kestrix_LV2,$<TARGET_PROPERTY:Kestrix_LV2,JUCE_PLUGIN_ARTEFACT_FILE>>"
        KESTRIX_LV2_URI="${KESTRIX_LV2_URI}"
        KESTRIX_GAME_ORIGIN="${KESTRIX_GAME_ORIGIN}"
        KESTRIX_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    target_include_directories(kestrix_test_host PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_link_libraries(kestrix_test_host
        PRIVATE
            juce::juce_audio_processors
            juce::juce_audio_formats
        PUBLIC
            kestrix_system_libraries
            juce::juce_recommended_config_flags
            kestrix_warnings)
    # The framework's modules are compiled into the library alone; its users get their headers and settings.
    target_include_directories(kestrix_test_host INTERFACE $<TARGET_PROPERTY:kestrix_test_host,INCLUDE_DIRECTORIES>)
    target_compile_definitions(kestrix_test_host INTERFACE $<TARGET_PROPERTY:kestrix_test_host,COMPILE_DEFINITIONS>)
    add_dependencies(kestrix_test_host Kestrix_VST3 Kestrix_LV2)

    add_executable(kestrix_host_tests
        tests/HostTests.cpp
        tests/HostEditorTests.cpp
        tests/support/JuceTestMain.cpp)
    target_link_libraries(kestrix_host_tests PRIVATE kestrix_test_host GTest::gtest)
    file(MAKE_DIRECTORY "${KESTRIX_TEST_HOMES}/kestrix_host_tests")
    # The editor cases bound how long the message thread is kept; an X server that other GUI tests keep busy would
    # answer late and decide that bound, so the host's tests run alone (they take seconds, the editor cases a
    # minute or two).
    gtest_discover_tests(kestrix_host_tests
        DISCOVERY_TIMEOUT 60
        PROPERTIES
            ENVIRONMENT "HOME=${KESTRIX_TEST_HOMES}/kestrix_host_tests"
            RUN_SERIAL TRUE)

    # A third-party LV2 host (jalv) on a JACK server of the test's own, with the test's JACK client as keyboard and
    # recorder. It starts a window manager on the display when it has none, which would move the windows of GUI
    # tests running beside it, so it runs alone.
    pkg_check_modules(KESTRIX_JACK REQUIRED IMPORTED_TARGET jack)
    pkg_check_modules(KESTRIX_X11 REQUIRED IMPORTED_TARGET x11)
    add_executable(kestrix_jalv_tests
        tests/JalvHostTests.cpp
        tests/support/JackTestClient.cpp
        tests/support/X11Windows.cpp
        tests/support/ScreenCapture.cpp
        tests/support/JuceTestMain.cpp)
    target_include_directories(kestrix_jalv_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    kestrix_use_shared_code(kestrix_jalv_tests)
    target_compile_definitions(kestrix_jalv_tests PRIVATE
        KESTRIX_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
        KESTRIX_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output"
        KESTRIX_LV2_BUNDLE="$<TARGET_GENEX_EVAL:Kestrix_LV2,$<TARGET_PROPERTY:Kestrix_LV2,JUCE_PLUGIN_ARTEFACT_FILE>>"
        KESTRIX_LV2_URI="${KESTRIX_LV2_URI}")
    target_link_libraries(kestrix_jalv_tests PRIVATE GTest::gtest PkgConfig::KESTRIX_JACK PkgConfig::KESTRIX_X11)
    add_dependencies(kestrix_jalv_tests Kestrix_LV2)
    file(MAKE_DIRECTORY "${KESTRIX_TEST_HOMES}/kestrix_jalv_tests")
    gtest_discover_tests(kestrix_jalv_tests
        DISCOVERY_TIMEOUT 60
        PROPERTIES
            ENVIRONMENT "HOME=${KESTRIX_TEST_HOMES}/kestrix_jalv_tests"
            RUN_SERIAL TRUE
            TIMEOUT 300)
endif()

# The crash-report DSN setting, configured in small projects of its own: the product's one form passes, others stop.
add_test(NAME CrashReportDsnSetting
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}"
            "-DWORK_DIR=${CMAKE_BINARY_DIR}/dsn-setting-test" -P "${CMAKE_CURRENT_SOURCE_DIR}/tests/CrashReportDsnSetting.cmake")

# The crash-report test server is a tool of the tests; its own checks run with them.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME crash_test_server
    COMMAND "${Python3_EXECUTABLE}" -m unittest discover -s "${CMAKE_CURRENT_SOURCE_DIR}/crash_test_server")

# Code that reads bytes or addresses from outside has fuzz targets. Here a plain driver replays each target's
# committed seed corpus (and any further inputs given) through it as a test. With clang, -DKESTRIX_LIBFUZZER=ON
# links libFuzzer instead for fuzzing by hand (tests/fuzz/README.md); the test then replays the same inputs once.
option(KESTRIX_LIBFUZZER "Link the fuzz targets with libFuzzer (clang only)" OFF)

function(kestrix_add_fuzz_target name)
    cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "INPUTS" ${ARGN})

    add_executable(kestrix_fuzz_${name} ${ARG_SOURCE})
    target_include_directories(kestrix_fuzz_${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    kestrix_use_shared_code(kestrix_fuzz_${name})

    if(KESTRIX_LIBFUZZER)
        target_compile_options(kestrix_fuzz_${name} PRIVATE -fsanitize=fuzzer)
        target_link_options(kestrix_fuzz_${name} PRIVATE -fsanitize=fuzzer)
        set(replayFlags -runs=0)
    else()
        target_sources(kestrix_fuzz_${name} PRIVATE tests/fuzz/StandaloneFuzzDriver.cpp)
        set(replayFlags)
    endif()

    add_test(NAME fuzz_${name}_corpus
        COMMAND kestrix_fuzz_${name} ${replayFlags} "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS}" ${ARG_INPUTS})
    set_tests_properties(fuzz_${name}_corpus PROPERTIES ENVIRONMENT "HOME=${KESTRIX_TEST_HOMES}/kestrix_fuzz_${name}")
    file(MAKE_DIRECTORY "${KESTRIX_TEST_HOMES}/kestrix_fuzz_${name}")
endfunction()

# createDrawableFromData reads the offline picture's bytes in any shape; the real assets are replayed too.
kestrix_add_fuzz_target(drawable
    SOURCE tests/fuzz/DrawableFromDataFuzzer.cpp
    CORPUS tests/fuzz/corpus/drawable
    INPUTS
        "${CMAKE_CURRENT_SOURCE_DIR}/Resources/Images/OfflineAlert.svg.gz"
        "${CMAKE_CURRENT_SOURCE_DIR}/Resources/Images/supportButtonImage.png")

# Web content chooses every address that the game's web view is about to load.
kestrix_add_fuzz_target(navigation
    SOURCE tests/fuzz/NavigationFilterFuzzer.cpp
    CORPUS tests/fuzz/corpus/navigation)

# The plug-in reads whatever its web view helper process writes: every frame is checked before it is trusted.
kestrix_add_fuzz_target(webview_frames
    SOURCE tests/fuzz/WebViewFrameFuzzer.cpp
    CORPUS tests/fuzz/corpus/webview_frames)
