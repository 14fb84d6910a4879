# Fuzz targets.
#
# add_fuzz_target(<name> SOURCES <files...> LIBS <libs...>)
#   The sources define LLVMFuzzerTestOneInput.
#   replay_<name>: always built, with any compiler: the sources plus a plain
#     main (fuzz/fuzz_main.cc) that feeds it every file named on its command
#     line or found in a directory named there. The CTest test replay_<name>
#     replays the committed seed corpus in fuzz/corpus/<name>/; a missing or
#     empty corpus fails the test.
#   fuzz_<name>: with SIFT_FUZZ=ON (clang only), the libFuzzer binary. The
#     libraries it links (and theirs, transitively) are then compiled with
#     coverage, ASan and UBSan as well, so the fuzzer sees and checks the code
#     under test, not just the entry function.
set(SIFT_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)

if(SIFT_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "SIFT_FUZZ needs clang: configure with "
                      "-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
endif()

# Compiles a library target and its static dependencies for fuzzing: coverage
# for the fuzzer, the sanitizers on every consumer's link line.
function(_sift_fuzz_instrument lib)
  if(NOT TARGET ${lib})
    return()
  endif()
  get_target_property(_type ${lib} TYPE)
  if(NOT _type MATCHES "STATIC_LIBRARY|OBJECT_LIBRARY")
    return()
  endif()
  get_target_property(_done ${lib} SIFT_FUZZ_INSTRUMENTED)
  if(_done)
    return()
  endif()
  set_target_properties(${lib} PROPERTIES SIFT_FUZZ_INSTRUMENTED ON)
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link ${SIFT_FUZZ_FLAGS})
  target_link_options(${lib} INTERFACE ${SIFT_FUZZ_FLAGS})
  get_target_property(_deps ${lib} LINK_LIBRARIES)
  if(_deps)
    foreach(_d IN LISTS _deps)
      _sift_fuzz_instrument(${_d})
    endforeach()
  endif()
endfunction()

function(add_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SOURCES)
    message(FATAL_ERROR "add_fuzz_target(${name}): no SOURCES")
  endif()

  add_executable(replay_${name} ${F_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_main.cc)
  target_link_libraries(replay_${name} PRIVATE ${F_LIBS})
  add_test(NAME replay_${name}
           COMMAND replay_${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(replay_${name} PROPERTIES LABELS fuzz TIMEOUT 300)

  if(SIFT_FUZZ)
    foreach(_lib IN LISTS F_LIBS)
      _sift_fuzz_instrument(${_lib})
    endforeach()
    add_executable(fuzz_${name} ${F_SOURCES})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${SIFT_FUZZ_FLAGS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${SIFT_FUZZ_FLAGS})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  endif()
endfunction()

add_fuzz_target(loaders SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/loaders.cc
                LIBS image common)
