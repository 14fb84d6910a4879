# The CPU engine's benchmarks, on one thread and on teams: each stage and
# the whole CPU driver on the test photos, the key text against the
# extraction it formats, and the describing step.
if(TARGET extract)
  add_executable(bench_siftcpu ${CMAKE_CURRENT_SOURCE_DIR}/siftcpu_stages.cc
                               ${CMAKE_CURRENT_SOURCE_DIR}/siftcpu_describe.cc)
  target_compile_definitions(bench_siftcpu PRIVATE SIFT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(bench_siftcpu PRIVATE extract common_err_return
                        benchmark::benchmark_main)
endif()
