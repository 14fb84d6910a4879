add_module_test(test_gpudevice DIR gpudevice LIBS gpu_device LABELS threaded)
