# The depot's tests: unit tests of its configuration and request checks, the
# request handlers run in-process on socketpairs, and black-box tests of the
# real program on loopback.
add_module_test(test_depot DIR depot
                SOURCES conf_test.cc depot_fixture.cc handler_test.cc limits_test.cc load_test.cc
                        partition_test.cc read_test.cc startup_test.cc stream_test.cc
                        write_test.cc
                LIBS depot_core common common_err_return
                LABELS threaded DEPENDS depot)
