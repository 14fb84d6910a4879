add_module_test(test_siftcpu DIR siftCPU LIBS siftcpu image common common_err_return LABELS threaded)
