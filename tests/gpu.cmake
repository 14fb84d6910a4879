add_module_test(test_gpu DIR gpu
                LIBS worker_core_gpu gpu_driver siftcu_emu image common common_err_return
                LABELS threaded DEPENDS worker-gpu depot)
