add_module_test(test_keytext DIR keytext
                SOURCES driver_test.cc keytext_test.cc sift_keys_test.cc
                LIBS slot_drivers common_err_return LABELS threaded
                DEPENDS sift-keys)
