add_unit_test(IO_test stream)
add_unit_test(Utils_test stream)
