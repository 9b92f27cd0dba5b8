find_package(benchmark REQUIRED)

# Prints figures for the block callback (alone and beside a bare juce::Synthesiser) and construction; run it by
# hand (see the README), never as a test.
add_executable(kestrix_benchmarks benchmarks/ProcessorBenchmarks.cpp)
kestrix_use_shared_code(kestrix_benchmarks)
target_link_libraries(kestrix_benchmarks PRIVATE benchmark::benchmark)
