add_module_test(test_gpu DIR gpu
                SOURCES compare_test.cc engine_test.cc geometry_test.cc kernels_test.cc
                        localization_test.cc orientation_test.cc worker_test.cc
                LIBS worker_core slot_drivers gpu_driver siftcu_emu image common common_err_return
                LABELS threaded DEPENDS worker-gpu depot)
# The end-to-end tests drive worker-gpu with the worker's test rig.
if(TARGET test_gpu)
  target_sources(test_gpu PRIVATE ${CMAKE_SOURCE_DIR}/tests/worker/rig.cc)
endif()
