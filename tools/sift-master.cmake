# The master: scheduler library (unit-tested) and the program.
add_library(master_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/master/cli.cc
  ${CMAKE_CURRENT_LIST_DIR}/master/joblist.cc
  ${CMAKE_CURRENT_LIST_DIR}/master/keycheck.cc
  ${CMAKE_CURRENT_LIST_DIR}/master/scheduler.cc
  ${CMAKE_CURRENT_LIST_DIR}/master/summary.cc)
target_link_libraries(master_core PUBLIC common Threads::Threads)
add_executable(sift-master ${CMAKE_CURRENT_LIST_DIR}/sift-master.cc)
target_link_libraries(sift-master PRIVATE master_core)
