# Installation (cmake --install, make install PREFIX=...) and the Debian package (make deb):
# the three programs and the simulator in bin, their man pages, made from their own help text
# at build time, and the README, docs/ and the scale-out recipes under share/doc/vantrel.
include(GNUInstallDirs)

set(man_pages)
# program target, page name, the argument that prints its help, one line on what it is
function(vantrel_man_page target name help_arg summary)
  set(page ${PROJECT_BINARY_DIR}/man/${name}.1)
  set(others vantrel vantrel-store vantrel-report vantrel-exchange-sim)
  list(REMOVE_ITEM others ${name})
  list(TRANSFORM others APPEND "(1)")
  string(JOIN ", " see_also ${others})
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DHELP_ARG=${help_arg}
            -DNAME=${name} -DSUMMARY=${summary} -DVERSION=${PROJECT_VERSION}
            -DSEE_ALSO=${see_also} -DOUT=${page} -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake VERBATIM)
  set(man_pages ${man_pages} ${page} PARENT_SCOPE)
endfunction()
vantrel_man_page(vantrel vantrel -h "backtest worker for perpetual swaps")
vantrel_man_page(vantrel-store vantrel-store -h "list, export, check, prune and copy a candle store")
vantrel_man_page(vantrel-report vantrel-report -h "merge and rank vantrel result files")
vantrel_man_page(vantrel-exchange-sim vantrel-exchange-sim --help
                 "the exchange simulator on loopback")
add_custom_target(vantrel_man_pages ALL DEPENDS ${man_pages})

install(TARGETS vantrel vantrel-store vantrel-report vantrel-exchange-sim
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/guide.md docs/strategies.md docs/records.md docs/store.md docs/operations.md
              docs/report.md docs/performance.md docs/development.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES tools/exchange-sim/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME exchange-sim.md)
install(DIRECTORY deploy/slurm deploy/kubernetes deploy/docker
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/deploy)
install(PROGRAMS scripts/run-shards DESTINATION ${CMAKE_INSTALL_DOCDIR}/scripts)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "vantrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Backtest worker for cryptocurrency perpetual swaps, with its store tool and report")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vantrel developers <vantrel@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The dependencies are the shared libraries the programs link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
