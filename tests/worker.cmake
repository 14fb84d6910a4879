# The worker's tests: its configuration readers, report and ring arithmetic,
# the depot client against an in-process fake depot, and black-box tests of
# the real worker (with the real depot, or a fake one that misbehaves on cue).
add_module_test(test_worker DIR worker
                SOURCES conf_test.cc e2e_test.cc files_test.cc protocol_test.cc rig.cc
                LIBS worker_core common common_err_return
                LABELS threaded DEPENDS worker worker-gpu depot sift-keys)
