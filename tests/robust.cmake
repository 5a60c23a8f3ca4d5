# Robustness tests: cut and damaged inputs, claims beyond the data, faults while writing.
add_unit_test(robustness_test posindex ZLIB::ZLIB)
test_uses_tools(robustness_test csi2-dump csi1-dump tbi-dump posidx-make posidx-seek)
