add_module_test(test_gpudevice DIR gpudevice SOURCES device_test.cc LIBS gpu_device LABELS threaded)
