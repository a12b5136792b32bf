# The Python module `mixfit` (python/), built with -DMIXFIT_BUILD_PYTHON=ON on Debian's
# pybind11-dev, python3-dev and python3-numpy.
#
#   build tree:  <build>/python/mixfit/{__init__.py, _mixfit.<abi>.so}   (PYTHONPATH=<build>/python)
#   installed:   where the interpreter imports from for the install prefix (component python;
#                cmake/InstallPythonModule.cmake): for Debian's python3 /usr/lib/python3/dist-packages
#                with the prefix /usr, <prefix>/lib/python3.X/dist-packages with any other
#   package:     python3-mixfit, made by CPack beside mixfit (see the end of this file)
#   tests:       the pytest suite python/tests, registered in ctest; it needs no GoogleTest

option(MIXFIT_BUILD_PYTHON "Build the Python module mixfit (needs pybind11-dev, python3-dev, python3-numpy)" OFF)
if(NOT MIXFIT_BUILD_PYTHON)
  return()
endif()

# The libraries the module links: the readers, the writer and the arithmetic the programs use
# (the run itself, mixfit_app, is the programs' own). A shared module takes position-independent
# code only.
set(MIXFIT_PYTHON_LIBRARIES mixfit_io mixfit_model mixfit_parallel)
foreach(library IN LISTS MIXFIT_PYTHON_LIBRARIES)
  set_target_properties(${library} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endforeach()

# Debian's interpreter unless another is named (-DPython3_EXECUTABLE=...). The module is built for
# exactly that interpreter and needs its development headers and its numpy.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python the module is built for")
endif()
find_package(Python3 COMPONENTS Interpreter Development.Module NumPy)
if(NOT Python3_Interpreter_FOUND OR NOT Python3_Development.Module_FOUND OR NOT Python3_NumPy_FOUND)
  set(missing "")
  if(NOT Python3_Interpreter_FOUND)
    list(APPEND missing "the interpreter")
  endif()
  if(NOT Python3_Development.Module_FOUND)
    list(APPEND missing "its headers (Python.h)")
  endif()
  if(NOT Python3_NumPy_FOUND)
    list(APPEND missing "its numpy")
  endif()
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "The Python module is built for ${Python3_EXECUTABLE}, which lacks ${missing}. "
    "For Debian's python3: tools/install-missing pybind11-dev python3-dev python3-numpy, and "
    "-DPython3_EXECUTABLE=/usr/bin/python3 if another python3 comes first on PATH. "
    "For another interpreter: install numpy for it (${Python3_EXECUTABLE} -m pip install numpy) "
    "and its headers, then configure again with -DPython3_EXECUTABLE=<that interpreter>.")
endif()
find_package(pybind11 CONFIG REQUIRED)

set(MIXFIT_PYTHON_DIR ${PROJECT_BINARY_DIR}/python/mixfit)
set(MIXFIT_PYTHON_INSTALL_DIR "" CACHE STRING
  "Folder the package mixfit is installed into (relative: under the prefix); empty: the folder the interpreter imports from for the install prefix")

# NO_EXTRAS: no link-time optimisation, which would rebuild the arithmetic at link time.
pybind11_add_module(mixfit_python MODULE NO_EXTRAS ${PROJECT_SOURCE_DIR}/python/src/module.cpp)
set_target_properties(mixfit_python PROPERTIES
  OUTPUT_NAME _mixfit
  LIBRARY_OUTPUT_DIRECTORY ${MIXFIT_PYTHON_DIR})
target_link_libraries(mixfit_python PRIVATE ${MIXFIT_PYTHON_LIBRARIES})
target_compile_definitions(mixfit_python PRIVATE MIXFIT_VERSION="${PROJECT_VERSION}")
target_include_directories(mixfit_python PRIVATE ${PROJECT_SOURCE_DIR}/python/src)

# The pure-Python part of the package, copied beside the extension so the build tree is importable.
file(GLOB MIXFIT_PYTHON_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/mixfit/*.py)
set(copied "")
foreach(source IN LISTS MIXFIT_PYTHON_SOURCES)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${MIXFIT_PYTHON_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${MIXFIT_PYTHON_DIR}/${name}
    DEPENDS ${source} VERBATIM)
  list(APPEND copied ${MIXFIT_PYTHON_DIR}/${name})
endforeach()
add_custom_target(mixfit_python_sources ALL DEPENDS ${copied})
add_dependencies(mixfit_python mixfit_python_sources)

# The folder depends on the prefix, which cmake --install --prefix may give only at install time,
# so it is worked out then, by the interpreter itself.
install(CODE "
  set(MIXFIT_PYTHON_EXECUTABLE \"${Python3_EXECUTABLE}\")
  set(MIXFIT_PYTHON_SITE_SCRIPT \"${CMAKE_CURRENT_LIST_DIR}/python_site_dir.py\")
  set(MIXFIT_PYTHON_INSTALL_DIR \"${MIXFIT_PYTHON_INSTALL_DIR}\")
  set(MIXFIT_PYTHON_FILES \"$<TARGET_FILE:mixfit_python>;${MIXFIT_PYTHON_SOURCES}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/InstallPythonModule.cmake\")" COMPONENT python)
install(FILES ${PROJECT_SOURCE_DIR}/docs/python.md DESTINATION share/doc/python3-mixfit
  COMPONENT python)

# The suite runs on the built tree here (with or without the C++ tests); .ci/steps/70-python.sh
# runs it on an installed copy.
enable_testing()
add_test(NAME python_suite
  COMMAND ${Python3_EXECUTABLE} -m pytest -q -rs -p no:cacheprovider ${PROJECT_SOURCE_DIR}/python/tests)
set_tests_properties(python_suite PROPERTIES
  ENVIRONMENT "PYTHONPATH=${PROJECT_BINARY_DIR}/python;MIXFIT_PROGRAM=$<TARGET_FILE:mixfit>;MIXFIT_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  TIMEOUT 600)

include(${CMAKE_CURRENT_LIST_DIR}/PythonPackaging.cmake)
