# The one-command local cluster is a script; the build tree gets a copy next
# to the programs it starts (copied again whenever the script changes).
configure_file(${CMAKE_CURRENT_LIST_DIR}/sift-cluster ${CMAKE_CURRENT_BINARY_DIR}/sift-cluster COPYONLY)
add_custom_target(sift-cluster)
add_dependencies(sift-cluster worker depot sift-master)
# sift-keys (for comparing key files) is declared by a later tools/*.cmake.
function(_sift_cluster_wants_keys)
  if(TARGET sift-keys)
    add_dependencies(sift-cluster sift-keys)
  endif()
endfunction()
cmake_language(DEFER CALL _sift_cluster_wants_keys)
