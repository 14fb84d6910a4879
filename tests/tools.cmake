add_module_test(test_tools DIR tools LIBS master_core common LABELS threaded
                DEPENDS worker depot sift-master sift-partition sift-keys sift-scene sift-cluster)
