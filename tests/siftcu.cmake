# The GPU engine on the emulated device: its kernels and driver, key files
# compared with the CPU slots', and worker-gpu end to end.
add_module_test(test_siftcu DIR siftCU
                SOURCES compare_test.cc engine_test.cc geometry_test.cc kernels_test.cc
                        localization_test.cc orientation_test.cc worker_test.cc
                LIBS worker_core extract gpu_driver siftcu_emu image common common_err_return
                LABELS threaded DEPENDS worker-gpu depot)
# The emulated device's runtime.
add_module_test(test_siftcu_device DIR siftCU/device SOURCES device_test.cc LIBS gpu_device
                LABELS threaded)
