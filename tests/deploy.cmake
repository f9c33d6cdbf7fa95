# Scale-out recipes (deploy/, scripts/run-shards). The Kubernetes Job cannot run here, so its
# test reads it; the Slurm script runs as each array task with vantrel stood in, and on a real
# one-node Slurm cluster where slurm-wlm and munge are installed; run-shards runs for real
# against the exchange simulator.
add_test(NAME deploy_kubernetes_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/deploy_kubernetes_test.sh
         $<TARGET_FILE:vantrel>)
add_test(NAME deploy_slurm_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/deploy_slurm_test.sh)
add_test(NAME deploy_run_shards_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/deploy_run_shards_test.sh $<TARGET_FILE:vantrel>
                 $<TARGET_FILE:vantrel-exchange-sim> $<TARGET_FILE:vantrel-report>)
set_tests_properties(deploy_run_shards_test PROPERTIES TIMEOUT 120)
add_test(NAME deploy_slurm_cluster_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/deploy_slurm_cluster_test.sh $<TARGET_FILE:vantrel>
                 $<TARGET_FILE:vantrel-exchange-sim> $<TARGET_FILE:vantrel-report> ${pg_state})
set_tests_properties(deploy_slurm_cluster_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
                     FIXTURES_REQUIRED postgres)
# Installation and the Debian package, run from a temporary prefix.
add_test(NAME deploy_install_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/deploy_install_test.sh ${PROJECT_BINARY_DIR})
set_tests_properties(deploy_install_test PROPERTIES TIMEOUT 300)
