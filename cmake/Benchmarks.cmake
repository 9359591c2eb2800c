# The benchmark programs (ZELVORIN_BENCHMARKS=ON), built with Google
# Benchmark. They are not tests: CI leaves them off, and they are run by hand
# in an optimised build folder.
if(NOT ZELVORIN_BENCHMARKS)
  return()
endif()

find_package(benchmark REQUIRED)

# zelvorin_add_benchmark(NAME name SOURCES ... LIBS ...): a benchmark program
# in <build>/bin.
function(zelvorin_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} zelvorin_options benchmark::benchmark
                                          benchmark::benchmark_main)
endfunction()
