# The master: scheduler library (unit-tested) and the program.
add_library(master_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/master/cli.cc
  ${CMAKE_CURRENT_LIST_DIR}/master/joblist.cc
  ${CMAKE_CURRENT_LIST_DIR}/master/keycheck.cc
  ${CMAKE_CURRENT_LIST_DIR}/master/scheduler.cc
  ${CMAKE_CURRENT_LIST_DIR}/master/summary.cc)
target_link_libraries(master_core PUBLIC common tool_cmdline Threads::Threads)
add_executable(sift-master ${CMAKE_CURRENT_LIST_DIR}/sift-master.cc)
# The input side (folder batches, key layouts) decodes images with libvips;
# only sift-master and its tests link it.
add_library(master_inputs STATIC ${CMAKE_CURRENT_LIST_DIR}/master/inputs.cc)
target_link_libraries(master_inputs PUBLIC master_core image_prepare keyfiles feature_files extract)
target_link_libraries(sift-master PRIVATE master_inputs)
