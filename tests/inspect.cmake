add_unit_test(DumpToolkit_test inspect)
add_unit_test(inspect_tools_test stream)
test_uses_tools(inspect_tools_test csi2-dump csi1-dump tbi-dump)
# The fit check's rule against htslib's own queries, on data the real tools index.
add_unit_test(inspect_fit_test inspect)
# --names, --stats, --json and --check on the indexes of every writer.
add_unit_test(inspect_options_test stream)
test_uses_tools(inspect_options_test csi2-dump csi1-dump tbi-dump)
# --check on pairs beyond the writers' usual output: short references, compressed SAM, other
# names of a place, data htslib cannot query through, damaged data, extreme positions.
add_unit_test(inspect_check_test stream)
test_uses_tools(inspect_check_test csi2-dump csi1-dump tbi-dump)
# The engines as a library (Inspect.h): the tools' answers and messages, as values.
add_unit_test(InspectApi_test inspect)
test_uses_tools(InspectApi_test csi2-dump csi1-dump tbi-dump)
# --plot: the picture's figures against the dump and htslib's iterator, drawn by librsvg and
# Chromium.
add_unit_test(inspect_plot_test stream ZLIB::ZLIB)
test_uses_tools(inspect_plot_test csi2-dump csi1-dump tbi-dump)
