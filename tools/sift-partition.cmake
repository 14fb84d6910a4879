add_executable(sift-partition ${CMAKE_CURRENT_LIST_DIR}/sift-partition.cc)
target_link_libraries(sift-partition PRIVATE master_core tool_cmdline)
