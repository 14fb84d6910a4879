# sift-keys: the CPU slots' extraction and key text on one image, offline.
add_executable(sift-keys ${CMAKE_CURRENT_LIST_DIR}/sift-keys.cc)
target_link_libraries(sift-keys PRIVATE slot_drivers common_err_return)
