# Deployment: the installed set (cmake --install into a temporary prefix,
# the programs' --version and --help, the units), the daemons' command line,
# and sift-cluster's processes ending with it.
add_library(test_procs STATIC ${CMAKE_CURRENT_SOURCE_DIR}/procs/procs.cc)
add_module_test(test_deploy DIR deploy LIBS test_procs common
                DEPENDS worker depot sift-master sift-keys sift-partition sift-scene sift-cluster)
if(TARGET test_deploy)
  target_compile_definitions(test_deploy PRIVATE SIFT_CMAKE_COMMAND="${CMAKE_COMMAND}")
endif()
