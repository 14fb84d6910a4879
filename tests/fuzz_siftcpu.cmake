# libFuzzer target for the engine's PGM stream reader.
if(COMMAND add_fuzz_target)
  add_fuzz_target(extractpgm SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/extractpgm_fuzz.cc
                  LIBS siftcpu)
endif()
