# libFuzzer target for the depot's request handling (all three services).
add_fuzz_target(depot_request SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/depot_request.cc
                LIBS depot_core common common_err_return)
