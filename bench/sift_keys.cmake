# sift-keys run as a program: its whole process on the test photos, what it
# does after writing its key file, and its start.
if(TARGET sift-keys)
  add_executable(bench_sift_keys ${CMAKE_CURRENT_SOURCE_DIR}/sift_keys_process.cc)
  target_compile_definitions(bench_sift_keys PRIVATE SIFT_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                     SIFT_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(bench_sift_keys PRIVATE benchmark::benchmark_main)
  add_dependencies(bench_sift_keys sift-keys)
endif()
