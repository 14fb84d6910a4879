# Cluster benchmarks: they start the real programs through the test support.
if(TARGET test_support AND TARGET master_core)
  add_executable(bench_cluster ${CMAKE_CURRENT_LIST_DIR}/cluster_bench.cc)
  target_link_libraries(bench_cluster PRIVATE master_core common test_support benchmark::benchmark)
  foreach(t worker depot sift-master sift-scene)
    if(TARGET ${t})
      add_dependencies(bench_cluster ${t})
    endif()
  endforeach()
endif()

# A stand-in worker for bench/cluster-netns --standin: the worker's wire
# side and depot transfers, no engine.
if(TARGET worker_core AND TARGET extract)
  add_executable(bench_standin_worker ${CMAKE_CURRENT_LIST_DIR}/standin_worker.cc)
  target_link_libraries(bench_standin_worker PRIVATE worker_core extract common common_err_return)
endif()
