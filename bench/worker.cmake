# The worker's benchmarks: images per second through the real worker with one
# and with all compute threads, depot-fetched against local images, and the
# worker's peak memory with a full prefetch window of large images. They
# drive the real programs with the test rig, so they need the test harness.
if(TARGET test_support)
  add_executable(bench_worker ${CMAKE_CURRENT_SOURCE_DIR}/worker_pipeline.cc)
  target_link_libraries(bench_worker PRIVATE test_support benchmark::benchmark_main)
  add_dependencies(bench_worker worker depot)
endif()
