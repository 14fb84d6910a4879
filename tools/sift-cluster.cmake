# The one-command local cluster is a script; the build tree gets a copy next
# to the programs it starts (copied again whenever the script changes).
configure_file(${CMAKE_CURRENT_LIST_DIR}/sift-cluster ${CMAKE_CURRENT_BINARY_DIR}/sift-cluster COPYONLY)
add_custom_target(sift-cluster)
# sift-keys compares key files.
add_dependencies(sift-cluster worker depot sift-master sift-keys)
