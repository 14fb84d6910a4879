# The Slurm batch script against a real Slurm (controller, nodes and munge
# started by the test in network namespaces; needs root, skips without).
add_module_test(test_slurm DIR slurm SOURCES slurm_test.cc LIBS common
                DEPENDS worker depot sift-master sift-keys sift-scene)
if(TARGET test_slurm)
  if(SIFT_SANITIZE)
    target_compile_definitions(test_slurm PRIVATE SIFT_SLURM_SANITIZED=1)
  else()
    target_compile_definitions(test_slurm PRIVATE SIFT_SLURM_SANITIZED=0)
  endif()
endif()
