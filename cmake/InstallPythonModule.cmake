# Installs the package mixfit (the extension and the pure-Python files) for the interpreter it was
# built for, into the folder that interpreter imports from for the prefix given at install time
# (cmake --install --prefix P, or CMAKE_INSTALL_PREFIX), and says where it went and whether that
# interpreter finds it there. Run by cmake --install and by CPack (component python), with these
# set by cmake/Python.cmake:
#   MIXFIT_PYTHON_EXECUTABLE   the interpreter
#   MIXFIT_PYTHON_SITE_SCRIPT  cmake/python_site_dir.py
#   MIXFIT_PYTHON_INSTALL_DIR  a folder chosen by hand (relative: under the prefix), or empty
#   MIXFIT_PYTHON_FILES        the files of the package
if(MIXFIT_PYTHON_INSTALL_DIR)
  if(IS_ABSOLUTE "${MIXFIT_PYTHON_INSTALL_DIR}")
    set(site "${MIXFIT_PYTHON_INSTALL_DIR}")
  else()
    set(site "${CMAKE_INSTALL_PREFIX}/${MIXFIT_PYTHON_INSTALL_DIR}")
  endif()
else()
  execute_process(
    COMMAND "${MIXFIT_PYTHON_EXECUTABLE}" "${MIXFIT_PYTHON_SITE_SCRIPT}" "${CMAKE_INSTALL_PREFIX}"
    OUTPUT_VARIABLE site OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR site STREQUAL "")
    message(FATAL_ERROR "${MIXFIT_PYTHON_EXECUTABLE} could not name its package folder for "
      "the prefix ${CMAKE_INSTALL_PREFIX}")
  endif()
endif()

file(INSTALL DESTINATION "${site}/mixfit" TYPE FILE FILES ${MIXFIT_PYTHON_FILES})

# A staged install (CPack, DESTDIR) is not where the interpreter will look: no hint then.
if("$ENV{DESTDIR}" STREQUAL "")
  execute_process(
    COMMAND "${MIXFIT_PYTHON_EXECUTABLE}" -c
      "import os, sys; sys.exit(0 if os.path.realpath(sys.argv[1]) in map(os.path.realpath, sys.path) else 1)"
      "${site}"
    RESULT_VARIABLE searched WORKING_DIRECTORY /)
  if(searched EQUAL 0)
    message(STATUS "The Python module mixfit is in ${site}/mixfit; "
      "${MIXFIT_PYTHON_EXECUTABLE} imports it from there")
  else()
    message(STATUS "The Python module mixfit is in ${site}/mixfit; "
      "${MIXFIT_PYTHON_EXECUTABLE} does not search ${site}: "
      "export PYTHONPATH=${site} before import mixfit")
  endif()
endif()
