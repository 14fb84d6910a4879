# libFuzzer target for the engine's PGM stream reader.
add_fuzz_target(extractpgm SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/extractpgm_fuzz.cc
                LIBS siftcpu)
