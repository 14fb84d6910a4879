add_executable(sift-scene ${CMAKE_CURRENT_LIST_DIR}/sift-scene.cc)
