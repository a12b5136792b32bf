# The Python module `mixfit` (python/), built with -DMIXFIT_BUILD_PYTHON=ON on Debian's
# pybind11-dev, python3-dev and python3-numpy.
#
#   build tree:  <build>/python/mixfit/{__init__.py, _mixfit.<abi>.so}   (PYTHONPATH=<build>/python)
#   installed:   <prefix>/lib/python3/dist-packages/mixfit/               (component python)
#   package:     python3-mixfit, made by CPack beside mixfit (see the end of this file)
#   tests:       the pytest suite python/tests, registered in ctest when tests are on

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

# Debian's interpreter, whose dist-packages the module is installed for.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python the module is built for")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module NumPy)
find_package(pybind11 CONFIG REQUIRED)

set(MIXFIT_PYTHON_DIR ${PROJECT_BINARY_DIR}/python/mixfit)
set(MIXFIT_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
  "Folder under the prefix that the package mixfit goes into (Debian's layout)")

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

install(TARGETS mixfit_python LIBRARY DESTINATION ${MIXFIT_PYTHON_INSTALL_DIR}/mixfit COMPONENT python)
install(FILES ${MIXFIT_PYTHON_SOURCES} DESTINATION ${MIXFIT_PYTHON_INSTALL_DIR}/mixfit COMPONENT python)
install(FILES ${PROJECT_SOURCE_DIR}/docs/python.md DESTINATION share/doc/python3-mixfit
  COMPONENT python)

if(MIXFIT_BUILD_TESTS)
  # The suite runs on the built tree here; .ci/steps/70-python.sh runs it on an installed copy.
  add_test(NAME python_suite
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/python/tests)
  set_tests_properties(python_suite PROPERTIES
    ENVIRONMENT "PYTHONPATH=${PROJECT_BINARY_DIR}/python;MIXFIT_PROGRAM=$<TARGET_FILE:mixfit>;MIXFIT_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    TIMEOUT 600)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/PythonPackaging.cmake)
