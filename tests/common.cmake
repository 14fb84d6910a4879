add_module_test(test_common DIR common LIBS common common_err_return LABELS threaded)
