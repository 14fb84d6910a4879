add_module_test(test_keytext DIR keytext LIBS slot_drivers common_err_return LABELS threaded
                DEPENDS sift-keys)
