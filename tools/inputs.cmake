# The tools' input side: image decoding and preparation (libvips, through
# pkg-config) and the key file layouts. Only tools link these; the daemons
# depend on the C and C++ libraries alone.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
# The preparation with its decoder linked in (prepare.cc reads, decode.cc
# decodes), for every program but sift-keys.
add_library(image_prepare STATIC ${CMAKE_CURRENT_LIST_DIR}/prepare/prepare.cc
                          ${CMAKE_CURRENT_LIST_DIR}/prepare/decode.cc
                          ${CMAKE_CURRENT_LIST_DIR}/prepare/pool.cc)
target_link_libraries(image_prepare PUBLIC PkgConfig::VIPS image common)
# The same preparation with the decoder taken from the codec module on first
# use (sift-keys.cmake builds the module); no libvips at link time.
add_library(image_prepare_lazy STATIC ${CMAKE_CURRENT_LIST_DIR}/prepare/prepare.cc
                               ${CMAKE_CURRENT_LIST_DIR}/prepare/codecs_lazy.cc)
target_link_libraries(image_prepare_lazy PUBLIC image common ${CMAKE_DL_LIBS})
add_library(keyfiles STATIC ${CMAKE_CURRENT_LIST_DIR}/keys/layout.cc)
if(SIFT_SANITIZE MATCHES "thread")
  # INTERFACE: compiled into every program that links the library, since a
  # static library's unreferenced object would never be linked.
  target_sources(image_prepare INTERFACE ${CMAKE_CURRENT_LIST_DIR}/prepare/tsan_suppressions.cc)
  target_sources(image_prepare_lazy INTERFACE
                 ${CMAKE_CURRENT_LIST_DIR}/prepare/tsan_suppressions.cc)
endif()
