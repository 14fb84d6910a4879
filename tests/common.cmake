add_module_test(test_common DIR common
                SOURCES log_test.cc mutex_test.cc replace_file_test.cc solve3_test.cc text_file_test.cc
                        text_test.cc
                        transfer_test.cc wrap_test.cc
                LIBS common common_err_return LABELS threaded)
add_module_test(test_common_exit DIR common_exit SOURCES wrap_exit_test.cc LIBS common common_err_exit)
