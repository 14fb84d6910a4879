# sift-keys: the CPU slots' extraction and key text on one image, offline.
add_executable(sift-keys ${CMAKE_CURRENT_LIST_DIR}/sift-keys.cc
                         ${CMAKE_CURRENT_LIST_DIR}/keys/draw.cc)
target_link_libraries(sift-keys PRIVATE extract image_prepare keyfiles common_err_return)
