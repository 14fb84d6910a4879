add_module_test(test_tools DIR tools
                SOURCES batch_controls_test.cc cluster_test.cc cmdline_test.cc help_test.cc
                        joblist_test.cc keycheck_test.cc layout_test.cc master_input_test.cc
                        master_wire_test.cc
                        multihost_test.cc partition_test.cc scheduler_test.cc summary_test.cc
                LIBS master_core tool_cmdline common LABELS threaded
                DEPENDS worker depot sift-master sift-partition sift-keys sift-scene sift-cluster)
add_module_test(test_prepare_log DIR tools SOURCES prepare_log_test.cc
                LIBS image_prepare common)
