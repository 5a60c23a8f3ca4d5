add_unit_test(Writer_test stream)
