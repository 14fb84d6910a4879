# The tools' input side: image preparation, key layouts, folder batches, and
# the tools run on folders of mixed images.
add_module_test(test_inputs DIR inputs SOURCES layout_test.cc prepare_test.cc tools_test.cc
                LIBS master_inputs extract worker_core common_err_return
                DEPENDS worker depot sift-master sift-keys sift-partition sift-scene sift-cluster)
