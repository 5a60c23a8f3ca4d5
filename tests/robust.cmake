# Robustness tests: cut and damaged inputs, claims beyond the data, faults while writing.
add_unit_test(robustness_test posindex ZLIB::ZLIB)
test_uses_tools(robustness_test csi2-dump csi1-dump tbi-dump posidx-make posidx-seek)
# Output that cannot be written, tool by tool.
add_unit_test(output_test posindex)
test_uses_tools(output_test csi2-dump csi1-dump tbi-dump posidx-make posidx-seek posidx-print)
