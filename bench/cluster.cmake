# Cluster benchmarks: they start the real programs through the test harness.
if(TARGET test_harness AND TARGET master_core)
  add_executable(bench_cluster ${CMAKE_CURRENT_LIST_DIR}/cluster_bench.cc
                 ${CMAKE_SOURCE_DIR}/tests/tools/cluster_util.cc
                 ${CMAKE_SOURCE_DIR}/tests/tools/fake_worker.cc)
  target_compile_definitions(bench_cluster PRIVATE SIFT_TOOLS_SANITIZED=0)
  target_link_libraries(bench_cluster PRIVATE master_core common test_harness benchmark::benchmark)
  foreach(t worker depot sift-master sift-scene)
    if(TARGET ${t})
      add_dependencies(bench_cluster ${t})
    endif()
  endforeach()
endif()
