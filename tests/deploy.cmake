# Scale-out recipes (deploy/, scripts/run-shards). The Kubernetes Job and the Slurm array script
# cannot run here, so their tests read them (and run the Slurm script as each array task with
# vantrel stood in); run-shards runs for real against the exchange simulator.
add_test(NAME deploy_kubernetes_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/deploy_kubernetes_test.sh)
add_test(NAME deploy_slurm_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/deploy_slurm_test.sh)
add_test(NAME deploy_run_shards_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/deploy_run_shards_test.sh $<TARGET_FILE:vantrel>
                 $<TARGET_FILE:vantrel-exchange-sim> $<TARGET_FILE:vantrel-report>)
set_tests_properties(deploy_run_shards_test PROPERTIES TIMEOUT 120)
# Installation and the Debian package, run from a temporary prefix.
add_test(NAME deploy_install_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/deploy_install_test.sh ${PROJECT_BINARY_DIR})
set_tests_properties(deploy_install_test PROPERTIES TIMEOUT 300)
