# sift-keys: the CPU slots' extraction and key text on images, offline, and
# the feature files (HDF5 through libhdf5, numpy archives through libgsf's
# zip writer: both already loaded with the image decoder, so the program
# starts no slower for them).
pkg_check_modules(SIFT_FEATURE_LIBS REQUIRED IMPORTED_TARGET hdf5 libgsf-1)
add_library(feature_files STATIC ${CMAKE_CURRENT_LIST_DIR}/keys/features.cc)
target_link_libraries(feature_files PUBLIC PkgConfig::SIFT_FEATURE_LIBS common)
add_executable(sift-keys ${CMAKE_CURRENT_LIST_DIR}/sift-keys.cc
                         ${CMAKE_CURRENT_LIST_DIR}/keys/draw.cc)
# image_prepare comes with siftkeys_objects.
target_link_libraries(sift-keys PRIVATE siftkeys_objects feature_files extract keyfiles tool_cmdline
                                        common_err_return)
