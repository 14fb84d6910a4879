# The depot's benchmarks: read and write throughput over loopback against a
# plain TCP copy of the same bytes, and the partition of a 1920x1080 image.
add_executable(bench_depot ${CMAKE_CURRENT_SOURCE_DIR}/depot_transfer.cc
                           ${CMAKE_CURRENT_SOURCE_DIR}/depot_partition.cc)
target_compile_definitions(bench_depot PRIVATE SIFT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(bench_depot PRIVATE depot_core common common_err_return
                      benchmark::benchmark_main)
