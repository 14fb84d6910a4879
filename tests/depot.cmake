# The depot's tests: unit tests of its configuration and request checks, the
# request handlers run in-process on socketpairs, and black-box tests of the
# real program on loopback.
add_module_test(test_depot DIR depot LIBS depot_core common common_err_return
                LABELS threaded DEPENDS depot)
