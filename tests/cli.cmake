# Tests of the command line reading that every tool shares.
add_unit_test(CommandLine_test cli)
