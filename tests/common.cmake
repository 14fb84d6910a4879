add_module_test(test_common DIR common LIBS common common_err_return LABELS threaded)
add_module_test(test_common_exit DIR common_exit LIBS common common_err_exit)
