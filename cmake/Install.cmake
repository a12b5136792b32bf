# Install rules: the program, the picture script, their man pages and the documents.
#
#   bin/mixfit, bin/mixfit-plot (tools/plot-clusters under the name it has once installed)
#   share/man/man1/mixfit.1, share/man/man1/mixfit-plot.1
#   share/doc/mixfit/README.md, share/doc/mixfit/LICENSE
#   share/doc/mixfit/docs/example-clusters.png (the picture the README shows, at its link)
#   share/doc/mixfit/examples/: train.txt, test.txt, test.txt.out and their README
#
# The Debian package rearranges the documents the way Debian wants them (compressed man pages,
# copyright and changelog): see Packaging.cmake.

include(GNUInstallDirs)

install(TARGETS mixfit
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/plot-clusters
  DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME mixfit-plot)
install(FILES ${PROJECT_SOURCE_DIR}/docs/mixfit.1 ${PROJECT_SOURCE_DIR}/docs/mixfit-plot.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The bundled example, so that an installed mixfit can be tried and its result drawn.
install(FILES
    ${PROJECT_SOURCE_DIR}/examples/train.txt
    ${PROJECT_SOURCE_DIR}/examples/test.txt
    ${PROJECT_SOURCE_DIR}/examples/test.txt.out
    ${PROJECT_SOURCE_DIR}/examples/README
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# Checked here rather than at install time, so that a tree without a README still installs.
if(EXISTS ${PROJECT_SOURCE_DIR}/README.md)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The README links its picture as docs/example-clusters.png: the link holds where it is
  # installed too.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/example-clusters.png
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
else()
  message(WARNING "README.md is missing: it will not be installed")
endif()
