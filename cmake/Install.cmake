# Install rules: the program, its man page and its documents.
#
#   bin/mixfit
#   share/man/man1/mixfit.1
#   share/doc/mixfit/README.md, share/doc/mixfit/LICENSE
#
# The Debian package rearranges the documents the way Debian wants them (compressed man page,
# copyright and changelog): see Packaging.cmake.

include(GNUInstallDirs)

install(TARGETS mixfit
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/mixfit.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Checked here rather than at install time, so that a tree without a README still installs.
if(EXISTS ${PROJECT_SOURCE_DIR}/README.md)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  message(WARNING "README.md is missing: it will not be installed")
endif()
