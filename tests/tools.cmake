add_module_test(test_tools DIR tools
                SOURCES cluster_test.cc cluster_util.cc fake_worker.cc master_wire_test.cc
                        multihost_test.cc partition_test.cc scheduler_test.cc summary_test.cc
                LIBS master_core common LABELS threaded
                DEPENDS worker depot sift-master sift-partition sift-keys sift-scene sift-cluster)
if(TARGET test_tools)
  # Sanitized programs run several times slower; the end-to-end tests scale
  # their batches down for them.
  if(SIFT_SANITIZE)
    target_compile_definitions(test_tools PRIVATE SIFT_TOOLS_SANITIZED=1)
  else()
    target_compile_definitions(test_tools PRIVATE SIFT_TOOLS_SANITIZED=0)
  endif()
endif()
