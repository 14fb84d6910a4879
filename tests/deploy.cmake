# Deployment: the installed set (cmake --install into a temporary prefix,
# the programs' --version and --help, the units), the daemons' command line,
# and sift-cluster's processes ending with it.
add_module_test(test_deploy DIR deploy SOURCES args_test.cc cluster_kill_test.cc install_test.cc
                LIBS common
                DEPENDS worker depot sift-master sift-keys sift-partition sift-scene sift-cluster)
if(TARGET test_deploy)
  target_compile_definitions(test_deploy PRIVATE SIFT_CMAKE_COMMAND="${CMAKE_COMMAND}")
endif()
# The Debian package's maintainer scripts, run by dpkg in a throwaway root
# (needs root; skips and says why without).
add_test(NAME deploy.package_maintainer_scripts
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/deploy/package_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(deploy.package_maintainer_scripts PROPERTIES
                     LABELS deploy SKIP_RETURN_CODE 77 TIMEOUT 300)
