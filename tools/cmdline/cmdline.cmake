# The tools' command lines: an option table parsed by CLI11 (header-only),
# with the tools' messages and a help text made from the table.
find_package(CLI11 2.1 CONFIG REQUIRED)
add_library(tool_cmdline STATIC ${CMAKE_CURRENT_LIST_DIR}/cmdline.cc)
target_link_libraries(tool_cmdline PUBLIC common PRIVATE CLI11::CLI11)
