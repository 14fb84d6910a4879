add_executable(sift-scene ${CMAKE_CURRENT_LIST_DIR}/sift-scene.cc)
target_link_libraries(sift-scene PRIVATE master_core)
