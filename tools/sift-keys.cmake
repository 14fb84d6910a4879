# sift-keys: the CPU slots' extraction and key text on images, offline, and
# the feature files (HDF5 through libhdf5, numpy archives through libgsf's
# zip writer).
#
# What needs libvips, libhdf5 or libgsf is in the codec module sift-codecs.so,
# which sift-keys loads on the first image that needs decoding or the first
# feature file (tools/prepare/codecs_lazy.cc): on binary PGM files and key
# files the program starts with the C and C++ libraries alone. The module
# is built beside the program and installed in the library folder's sift/.
include(GNUInstallDirs)
pkg_check_modules(SIFT_FEATURE_LIBS REQUIRED IMPORTED_TARGET hdf5 libgsf-1)
add_library(feature_files STATIC ${CMAKE_CURRENT_LIST_DIR}/keys/features.cc)
target_link_libraries(feature_files PUBLIC PkgConfig::SIFT_FEATURE_LIBS common)

add_library(sift_codecs MODULE ${CMAKE_CURRENT_LIST_DIR}/prepare/codecs_module.cc)
set_target_properties(sift_codecs PROPERTIES PREFIX "" OUTPUT_NAME sift-codecs
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                      INSTALL_RPATH_USE_LINK_PATH ON)
target_link_libraries(sift_codecs PRIVATE image_prepare feature_files)
# The static libraries' symbols stay inside the module.
target_link_options(sift_codecs PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
install(TARGETS sift_codecs LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/sift)

add_executable(sift-keys ${CMAKE_CURRENT_LIST_DIR}/sift-keys.cc
                         ${CMAKE_CURRENT_LIST_DIR}/keys/draw.cc)
file(RELATIVE_PATH _sift_codecs_relative ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBDIR}/sift)
target_compile_definitions(image_prepare_lazy PRIVATE SIFT_CODECS_RELATIVE="${_sift_codecs_relative}")
# image_prepare_lazy comes with siftkeys_objects_lazy.
target_link_libraries(sift-keys PRIVATE siftkeys_objects_lazy extract keyfiles tool_cmdline
                                        common_err_return)
add_dependencies(sift-keys sift_codecs)
