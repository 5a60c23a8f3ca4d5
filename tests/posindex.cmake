# Tests of the position index tools and the code they share.
add_unit_test(MmapFile_test posindex)
add_unit_test(IndexScanner_test posindex)
add_unit_test(posindex_tools_test posindex)
test_uses_tools(posindex_tools_test posidx-make posidx-seek posidx-print)
add_unit_test(posidx_seek_test posindex)
test_uses_tools(posidx_seek_test posidx-make posidx-seek)
