find_package(benchmark REQUIRED)

# Prints figures for the block callback (alone and beside a bare juce::Synthesiser) and construction; run it by
# hand (see the README), never as a test.
add_executable(kestrix_benchmarks benchmarks/ProcessorBenchmarks.cpp)
kestrix_use_shared_code(kestrix_benchmarks)
target_link_libraries(kestrix_benchmarks PRIVATE benchmark::benchmark)

if(KESTRIX_BUILD_PLUGIN)
    # The editor in a real host: the built bundles loaded through the framework's plug-in hosting, as the host tests
    # do. Prints figures; needs an X display and a build whose game address is the loopback test server.
    add_executable(kestrix_editor_benchmarks benchmarks/EditorBenchmarks.cpp)
    target_link_libraries(kestrix_editor_benchmarks PRIVATE kestrix_test_host)
endif()
