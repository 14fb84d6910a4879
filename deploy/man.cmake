# Manual pages, one per program: help2man makes each from the program's own
# --help and --version texts at build time, so the pages never drift from
# the programs. Installed into share/man/man1.
find_program(SIFT_HELP2MAN help2man)
if(SIFT_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  set(_man_dir ${CMAKE_BINARY_DIR}/man)
  set(_pages)
  # program, then the one-line description of the page's NAME section
  set(_programs
      "worker|compute node of the SIFT cluster (CPU build)"
      "worker-gpu|compute node of the SIFT cluster (GPU build on the emulated device)"
      "worker-cuda|compute node of the SIFT cluster (GPU build on the CUDA runtime)"
      "depot|file server of the SIFT cluster"
      "sift-master|job scheduler of the SIFT cluster"
      "sift-keys|extract SIFT key points of images with the workers' CPU engine"
      "sift-partition|ask a depot to cut an image into tiles"
      "sift-scene|draw the synthetic sample scenes"
      "sift-cluster|run a whole SIFT cluster on this machine over a folder of images")
  foreach(_entry IN LISTS _programs)
    string(REPLACE "|" ";" _parts "${_entry}")
    list(GET _parts 0 _name)
    list(GET _parts 1 _what)
    if(_name STREQUAL "sift-cluster")
      set(_run ${CMAKE_SOURCE_DIR}/tools/sift-cluster)
      set(_deps ${_run})
    elseif(TARGET ${_name})
      set(_run $<TARGET_FILE:${_name}>)
      set(_deps ${_name})
    else()
      continue()
    endif()
    add_custom_command(OUTPUT ${_man_dir}/${_name}.1
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_man_dir}
      COMMAND ${SIFT_HELP2MAN} --no-info --section=1 --name=${_what}
              --output=${_man_dir}/${_name}.1 ${_run}
      DEPENDS ${_deps}
      COMMENT "Manual page ${_name}.1"
      VERBATIM)
    list(APPEND _pages ${_man_dir}/${_name}.1)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${_pages})
  install(FILES ${_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "Manual pages: not made (help2man not found, or a cross build)")
endif()
