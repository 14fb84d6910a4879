add_module_test(test_gpu DIR gpu
                LIBS worker_core slot_drivers gpu_driver siftcu_emu image common common_err_return
                LABELS threaded DEPENDS worker-gpu depot)
# The end-to-end tests drive worker-gpu with the worker's test rig.
if(TARGET test_gpu)
  target_sources(test_gpu PRIVATE ${CMAKE_SOURCE_DIR}/tests/worker/rig.cc)
endif()
