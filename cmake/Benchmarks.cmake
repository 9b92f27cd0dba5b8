find_package(benchmark REQUIRED)

# Prints figures for the block callback and construction; run it by hand (see the README), never as a test.
add_executable(kestrix_benchmarks benchmarks/ProcessorBenchmarks.cpp)
target_include_directories(kestrix_benchmarks PRIVATE $<TARGET_PROPERTY:Kestrix,INCLUDE_DIRECTORIES>)
target_compile_definitions(kestrix_benchmarks PRIVATE $<TARGET_PROPERTY:Kestrix,COMPILE_DEFINITIONS>)
target_link_libraries(kestrix_benchmarks PRIVATE Kestrix benchmark::benchmark)
