# The index workflow of examples/workflow, run by Snakemake's local executor on a folder and on
# a prefix of the loopback S3 server that the remote tests' fixture starts (tests/remote/).
add_test(NAME workflow.folder_and_s3
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/workflow/run_test.sh ${REMOTE_STATE_DIR}
                 ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/examples/workflow)
set_tests_properties(workflow.folder_and_s3 PROPERTIES FIXTURES_REQUIRED remote_servers TIMEOUT 300)
