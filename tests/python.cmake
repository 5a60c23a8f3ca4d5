# The Python module's tests (pytest, python/tests/): against the module of this build, with the
# tools of this build and the loopback servers of the remote tests to compare with; and the
# module built and installed by pip from a copy of the sources into a virtual environment.
if(NOT BGZFTOOLS_PYTHON_BUILT)
  return()
endif()
add_test(NAME python.module
         COMMAND ${BGZFTOOLS_PYTHON_EXECUTABLE} -m pytest -q -p no:cacheprovider
                 ${PROJECT_SOURCE_DIR}/python/tests)
set_tests_properties(python.module PROPERTIES
  ENVIRONMENT "PYTHONPATH=${PROJECT_BINARY_DIR}/python;BGZFTOOLS_BUILD_DIR=${PROJECT_BINARY_DIR};REMOTE_STATE_DIR=${REMOTE_STATE_DIR}"
  FIXTURES_REQUIRED remote_servers TIMEOUT 600)
# Nothing here may depend on a module built for the tests: the build of the module's target
# keeps it current, as for the tools.
add_test(NAME python.pip_install
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/python/pip_install.sh ${PROJECT_SOURCE_DIR}
                 ${CMAKE_CURRENT_BINARY_DIR}/pip-install ${BGZFTOOLS_PYTHON_EXECUTABLE})
set_tests_properties(python.pip_install PROPERTIES TIMEOUT 900)
