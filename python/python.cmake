# The Python module `siftkeys` (pybind11) over the library's code. Built when
# pybind11 is found (SIFT_PYTHON=AUTO), required with ON, skipped with OFF.
# `cmake --install` puts it into the prefix's site-packages
# (lib/pythonX.Y/site-packages, or SIFT_PYTHON_DIR); `pip install .` builds
# the same module through pyproject.toml.
set(SIFT_PYTHON "AUTO" CACHE STRING "Build the Python module: AUTO, ON or OFF")
# A sanitized module cannot be loaded by an interpreter that is not.
if(SIFT_SANITIZE AND SIFT_PYTHON STREQUAL "AUTO")
  set(SIFT_PYTHON "OFF")
endif()

if(NOT SIFT_PYTHON STREQUAL "OFF")
  if(NOT SKBUILD AND NOT DEFINED Python3_EXECUTABLE)
    # The first python3 that imports numpy, which the module's tests need:
    # the one on the path, else the system's.
    find_program(_sift_path_python NAMES python3 NO_CACHE)
    foreach(_py IN ITEMS ${_sift_path_python} /usr/bin/python3)
      execute_process(COMMAND ${_py} -c "import numpy" RESULT_VARIABLE _rc
                      OUTPUT_QUIET ERROR_QUIET)
      if(_rc EQUAL 0)
        set(Python3_EXECUTABLE ${_py})
        break()
      endif()
    endforeach()
  endif()
  if(SIFT_PYTHON STREQUAL "ON")
    find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)
    find_package(pybind11 CONFIG REQUIRED)
  else()
    find_package(Python3 COMPONENTS Interpreter Development.Module)
    if(Python3_FOUND)
      find_package(pybind11 CONFIG QUIET)
    endif()
  endif()
endif()

if(TARGET pybind11::module)
  # NO_EXTRAS: no link-time optimisation, which would recompile the engine's
  # objects at link time with flags of its own (and warn about its jobs).
  pybind11_add_module(siftkeys_python MODULE NO_EXTRAS
                      ${CMAKE_CURRENT_LIST_DIR}/siftkeys_module.cc)
  set_target_properties(siftkeys_python PROPERTIES OUTPUT_NAME siftkeys
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/python)
  target_link_libraries(siftkeys_python PRIVATE siftkeys_objects)
  target_link_options(siftkeys_python PRIVATE -Wl,--exclude-libs,ALL)
  if(SKBUILD)
    install(TARGETS siftkeys_python LIBRARY DESTINATION . COMPONENT python)
  else()
    set(SIFT_PYTHON_DIR
        "${CMAKE_INSTALL_LIBDIR}/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/site-packages"
        CACHE STRING "Where the Python module goes, relative to the prefix")
    # Under /usr (the Debian package) the module goes where Debian's Python
    # looks, lib/python3/dist-packages; under any other prefix into
    # SIFT_PYTHON_DIR. The prefix is known only when the install runs.
    install(CODE "
      if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(_sift_python_dir lib/python3/dist-packages)
      else()
        set(_sift_python_dir \"${SIFT_PYTHON_DIR}\")
      endif()
      file(INSTALL \"$<TARGET_FILE:siftkeys_python>\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${_sift_python_dir}\")"
            COMPONENT python)
  endif()
  # The interpreter the module is for, for the tests in tests/.
  set(SIFT_PYTHON_EXECUTABLE ${Python3_EXECUTABLE} CACHE INTERNAL "")
  message(STATUS "Python module: ${Python3_EXECUTABLE} (${Python3_VERSION})")
else()
  message(STATUS "Python module: not built (no pybind11 or Python found)")
endif()
