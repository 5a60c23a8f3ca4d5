# Tests of the position index tools and the code they share.
add_unit_test(IndexScanner_test posindex)
add_unit_test(posindex_tools_test posindex)
test_uses_tools(posindex_tools_test posidx-make posidx-seek posidx-print)
add_unit_test(posidx_seek_test posindex)
test_uses_tools(posidx_seek_test posidx-make posidx-seek)
add_unit_test(posidx_query_test posindex)
test_uses_tools(posidx_query_test posidx-make posidx-seek)
add_unit_test(Query_test posindex)
add_unit_test(BlockBatches_test posindex)

# The same test under ThreadSanitizer, with the code under test compiled again for it: the
# reading thread, the workers and the pass hand batches over without locks around every
# read. Not in the sanitizer build, whose runtime cannot share a process with this one.
if(NOT BGZFTOOLS_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  pkg_check_modules(TSAN_LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
  # A test and the sources it tests, compiled again for ThreadSanitizer.
  function(add_tsan_test name test)
    add_executable(${name} ${test} ${ARGN})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                               ${PROJECT_SOURCE_DIR}/posindex ${PROJECT_SOURCE_DIR}/stream)
    target_link_libraries(${name} PRIVATE PkgConfig::HTSLIB PkgConfig::TSAN_LIBDEFLATE
                          Threads::Threads GTest::gtest_main)
    target_compile_options(${name} PRIVATE -fsanitize=thread -O1 -g)
    target_link_options(${name} PRIVATE -fsanitize=thread)
    gtest_discover_tests(${name} TEST_PREFIX tsan.
                         PROPERTIES TIMEOUT 300 ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1"
                         DISCOVERY_TIMEOUT 60)
  endfunction()
  add_tsan_test(BlockBatches_tsan_test BlockBatches_test.cpp
                ${PROJECT_SOURCE_DIR}/posindex/BlockBatches.cpp
                ${PROJECT_SOURCE_DIR}/stream/BgzfBlock.cpp)
endif()
add_unit_test(ParallelScan_test posindex)

# The scan on threads under ThreadSanitizer, as BlockBatches_tsan_test.
if(NOT BGZFTOOLS_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_tsan_test(ParallelScan_tsan_test ParallelScan_test.cpp
                ${PROJECT_SOURCE_DIR}/posindex/ParallelScan.cpp
                ${PROJECT_SOURCE_DIR}/stream/BgzfBatches.cpp
                ${PROJECT_SOURCE_DIR}/stream/BgzfBlock.cpp)
endif()
add_unit_test(posidx_faults_test posindex)
test_uses_tools(posidx_faults_test posidx-make posidx-seek)
add_unit_test(PosIndexApi_test posindex)
test_uses_tools(PosIndexApi_test posidx-make posidx-seek)

# The library under ThreadSanitizer too: two PosIndex objects in two threads share no state.
if(NOT BGZFTOOLS_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  get_target_property(posindex_sources posindex SOURCES)
  list(TRANSFORM posindex_sources PREPEND ${PROJECT_SOURCE_DIR}/posindex/)
  add_executable(PosIndexApi_tsan_test PosIndexApi_test.cpp ${posindex_sources}
                 ${PROJECT_SOURCE_DIR}/stream/BgzfBatches.cpp ${PROJECT_SOURCE_DIR}/stream/BgzfBlock.cpp)
  target_include_directories(PosIndexApi_tsan_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                             ${PROJECT_SOURCE_DIR}/posindex ${PROJECT_SOURCE_DIR}/stream
                             ${PROJECT_SOURCE_DIR}/cli)
  target_link_libraries(PosIndexApi_tsan_test PRIVATE PkgConfig::HTSLIB
                        PkgConfig::TSAN_LIBDEFLATE Threads::Threads GTest::gtest_main)
  target_compile_options(PosIndexApi_tsan_test PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(PosIndexApi_tsan_test PRIVATE -fsanitize=thread)
  target_compile_definitions(PosIndexApi_tsan_test PRIVATE TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data/")
  test_uses_tools(PosIndexApi_tsan_test posidx-make posidx-seek)
  gtest_discover_tests(PosIndexApi_tsan_test TEST_PREFIX tsan. TEST_FILTER *Thread*
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1"
                       DISCOVERY_TIMEOUT 60)
endif()
# Indexes larger than the address space a process may have.
add_unit_test(posindex_limits_test posindex)
test_uses_tools(posindex_limits_test posidx-make posidx-seek)

# The sorting of a lookup's queries, and the threads it shares out work to, also under
# ThreadSanitizer.
add_unit_test(RegionQueries_test posindex)
target_include_directories(RegionQueries_test PRIVATE ${PROJECT_SOURCE_DIR}/cli)
if(NOT BGZFTOOLS_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_tsan_test(RegionQueries_tsan_test RegionQueries_test.cpp
                ${PROJECT_SOURCE_DIR}/posindex/RegionQueries.cpp)
  target_include_directories(RegionQueries_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/cli)
endif()
