# The worker's tests: its configuration readers, report and ring arithmetic,
# the depot client against an in-process fake depot, black-box tests of the
# real worker (with the real depot, or a fake one that misbehaves on cue),
# and the slot drivers: the CPU driver, the key text and sift-keys.
add_module_test(test_worker DIR worker
                SOURCES conf_test.cc cpu_memory_test.cc depot_limits_test.cc driver_test.cc e2e_test.cc
                        files_test.cc keytext_test.cc protocol_test.cc reference_test.cc robustness_test.cc
                        settings_test.cc sift_keys_test.cc
                LIBS worker_core extract common common_err_return
                LABELS threaded DEPENDS worker worker-gpu depot sift-keys)
