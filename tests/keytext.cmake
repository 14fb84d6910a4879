add_module_test(test_keytext DIR keytext LIBS worker_core common_err_return LABELS threaded
                DEPENDS sift-keys)
