# The index workflow of examples/workflow, run by Snakemake's local executor on a folder and on
# a prefix of the loopback S3 server that the remote tests' fixture starts (tests/remote/).
add_test(NAME workflow.folder_and_s3
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/workflow/run_test.sh ${REMOTE_STATE_DIR}
                 ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/examples/workflow)
set_tests_properties(workflow.folder_and_s3 PROPERTIES FIXTURES_REQUIRED remote_servers TIMEOUT 300)

# The same on a one-node Slurm cluster on loopback (munged, slurmctld, slurmd), which a fixture
# starts before the test and stops after it (tests/slurm/cluster.py), through the profile
# examples/workflow/slurm. The cluster's own folder is a temporary one; the build tree keeps
# where it is, the supervisor's pid and, once it has stopped, the daemons' logs. Skipped (status
# 77), saying why, only where the daemons cannot start on the machine, and never in CI.
set(SLURM_STATE_DIR ${CMAKE_CURRENT_BINARY_DIR}/slurm-state)
add_test(NAME slurm.cluster.start
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/slurm/cluster.py start ${SLURM_STATE_DIR})
set_tests_properties(slurm.cluster.start PROPERTIES FIXTURES_SETUP slurm_cluster TIMEOUT 120)
add_test(NAME slurm.cluster.stop
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/slurm/cluster.py stop ${SLURM_STATE_DIR})
set_tests_properties(slurm.cluster.stop PROPERTIES FIXTURES_CLEANUP slurm_cluster TIMEOUT 120)
add_test(NAME workflow.slurm
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/workflow/slurm_test.sh ${REMOTE_STATE_DIR}
                 ${SLURM_STATE_DIR} ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/examples/workflow)
set_tests_properties(workflow.slurm PROPERTIES FIXTURES_REQUIRED "remote_servers;slurm_cluster"
                     TIMEOUT 600 SKIP_RETURN_CODE 77)
