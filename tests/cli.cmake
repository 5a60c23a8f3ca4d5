# Tests of the command line reading that every tool shares.
add_unit_test(CommandLine_test cli)
# The progress line of the scans, on a pseudo-terminal and without one.
add_unit_test(progress_test cli posindex util)
test_uses_tools(progress_test posidx-make tbi-dump csi1-dump)
