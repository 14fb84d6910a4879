add_module_test(test_siftcpu DIR siftCPU
                SOURCES assert_test.cc describe_test.cc descriptor_test.cc detect_test.cc
                        orient_test.cc scalespace_test.cc simd_test.cc workers_test.cc
                LIBS siftcpu_reference siftcpu image common common_err_return LABELS threaded)
