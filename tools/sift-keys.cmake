# sift-keys: the CPU slots' extraction and key text on one image, offline.
# It compiles the CPU driver and the key text renderer itself (with the CPU
# build's definitions) instead of linking the whole worker core.
add_library(siftkeys_core STATIC ${CMAKE_SOURCE_DIR}/worker/cpu_driver.cc
                                 ${CMAKE_SOURCE_DIR}/worker/keytext.cc)
target_compile_definitions(siftkeys_core PUBLIC NSLOTS=4 WORKER_GPU=0)
target_link_libraries(siftkeys_core PUBLIC siftcpu image common)
add_executable(sift-keys ${CMAKE_CURRENT_LIST_DIR}/sift-keys.cc
                         ${CMAKE_CURRENT_LIST_DIR}/keys/draw.cc)
target_link_libraries(sift-keys PRIVATE siftkeys_core image_prepare keyfiles common_err_return)
