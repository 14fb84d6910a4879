# The GPU build's benchmarks: the GPU engine on the emulated device (all
# cores) against the CPU engine (one core) per image, and the batch
# throughput of worker-gpu against the CPU build's worker.
if(TARGET siftcu_emu)
  add_executable(bench_gpu_engine ${CMAKE_CURRENT_SOURCE_DIR}/gpu_engine.cc)
  target_compile_definitions(bench_gpu_engine PRIVATE SIFT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(bench_gpu_engine PRIVATE extract gpu_driver siftcu_emu common
                        common_err_return benchmark::benchmark_main)
endif()
if(TARGET test_support AND TARGET worker-gpu)
  add_executable(bench_gpu_worker ${CMAKE_CURRENT_SOURCE_DIR}/gpu_worker.cc)
  target_link_libraries(bench_gpu_worker PRIVATE test_support benchmark::benchmark_main)
  add_dependencies(bench_gpu_worker worker worker-gpu depot)
endif()
