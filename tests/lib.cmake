# The public library: its functions against the worker's CPU slots, and its
# install as a user gets it (find_package, pkg-config, the Python module).
add_module_test(test_lib DIR lib SOURCES siftkeys_test.cc
                LIBS siftkeys_objects extract common common_err_return LABELS threaded)

# A sanitized library cannot be loaded by a program that is not: the
# install is tested on plain builds.
if(NOT SIFT_SANITIZE)
  if(TARGET siftkeys_python)
    set(_sift_python ${SIFT_PYTHON_EXECUTABLE})
  endif()
  add_test(NAME lib.install
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/lib/install_test.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR} ${_sift_python})
  set_tests_properties(lib.install PROPERTIES LABELS lib TIMEOUT 300)
endif()

# The Python tests (pytest), on the module and sift-keys of this build; the
# `pip install .` test runs in .ci/run's pytest step only (it builds the
# module once more).
if(TARGET siftkeys_python)
  add_test(NAME python.pytest
           COMMAND ${SIFT_PYTHON_EXECUTABLE} -m pytest -q -p no:cacheprovider
                   ${CMAKE_SOURCE_DIR}/tests/python)
  set_tests_properties(python.pytest PROPERTIES LABELS python TIMEOUT 600
                       ENVIRONMENT "SIFT_BUILD_DIR=${CMAKE_BINARY_DIR};SIFT_TEST_PIP=0")
endif()
