# Image code: the PGM loaders, the partitioner and the tile writer.
add_module_test(test_image DIR image SOURCES loader_test.cc partition_test.cc
                LIBS image common common_err_return)
