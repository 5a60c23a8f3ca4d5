# Remote sources: the tools read "http://", "https://", "ftp://", "s3+http://", "s3+https://"
# and "s3://" addresses of loopback servers (lighttpd, pyftpdlib, s3rver) that a CTest fixture
# starts before these tests and stops after them (tests/remote/). The served files, the
# certificate, the servers' ports, pid, data and logs live in this build tree, so that build
# trees can run their suites at the same time.
set(REMOTE_STATE_DIR ${CMAKE_CURRENT_BINARY_DIR}/remote-state)
# The S3 server, installed from npm by scripts/setup.sh test; the fixture fails when it is missing.
set(BGZFTOOLS_S3RVER ${PROJECT_SOURCE_DIR}/build-tools/node_modules/.bin/s3rver
    CACHE FILEPATH "The s3rver program of the remote tests")

add_executable(remote_fixtures remote/make_fixtures.cpp)
target_include_directories(remote_fixtures PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

add_test(NAME remote.servers.start
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/remote/start.sh ${REMOTE_STATE_DIR}
                 $<TARGET_FILE:remote_fixtures> ${BGZFTOOLS_S3RVER} $<TARGET_FILE:posidx-make>)
set_tests_properties(remote.servers.start PROPERTIES FIXTURES_SETUP remote_servers TIMEOUT 90)
add_test(NAME remote.servers.stop
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/remote/stop.sh ${REMOTE_STATE_DIR})
set_tests_properties(remote.servers.stop PROPERTIES FIXTURES_CLEANUP remote_servers TIMEOUT 30)

add_unit_test(remote_test stream util)
test_uses_tools(remote_test csi2-dump csi1-dump tbi-dump posidx-make posidx-seek posidx-print)
# Position indexes at addresses.
add_unit_test(remote_index_test util posindex)
test_uses_tools(remote_index_test posidx-make posidx-seek)
foreach(t remote_test remote_index_test)
  target_compile_definitions(${t} PRIVATE
    REMOTE_STATE_DIR="${REMOTE_STATE_DIR}/"
    LSAN_CUT_SUPPRESSIONS="${CMAKE_CURRENT_SOURCE_DIR}/remote/lsan-cut.supp")
endforeach()

# Every discovered test needs the servers (each also has add_unit_test's TIMEOUT, and each tool
# run its own shorter one). add_unit_test passes no further test properties, so this one is set
# by a file that CTest reads after the discovered tests, whose names it finds in
# remote_test_TESTS (gtest_discover_tests' TEST_LIST).
set(remote_properties ${CMAKE_CURRENT_BINARY_DIR}/remote_test_properties.cmake)
file(WRITE ${remote_properties}
  "foreach(t remote_test_TESTS remote_index_test_TESTS)\n"
  "  if(\${t})\n"
  "    set_tests_properties(\${\${t}} PROPERTIES FIXTURES_REQUIRED remote_servers)\n"
  "  endif()\n"
  "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${remote_properties})
