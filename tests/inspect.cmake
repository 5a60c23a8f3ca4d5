add_unit_test(DumpToolkit_test inspect)
add_unit_test(inspect_tools_test stream)
test_uses_tools(inspect_tools_test csi2-dump csi1-dump tbi-dump)
