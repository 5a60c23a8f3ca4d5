# Installation, the CMake package of the stream library, the Debian packages (and lintian's
# verdict on them), the bash completion, and the calls that every tool answers alike. Registered by hand rather than with add_unit_test: a consumer
# build or a CPack run takes seconds each, and far longer on a loaded machine.
add_executable(install_test install_test.cpp)
target_link_libraries(install_test PRIVATE PkgConfig::HTSLIB GTest::gtest_main)
target_include_directories(install_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
test_uses_tools(install_test csi2-dump csi1-dump tbi-dump posidx-make posidx-seek posidx-print)
add_dependencies(install_test stream posindex inspect)
if(BGZFTOOLS_PYTHON_BUILT)
  add_dependencies(install_test bgzftools_native)
endif()

# The sanitized library needs the sanitizers' runtime in whatever links it.
if(BGZFTOOLS_SANITIZE)
  set(consumer_flags "-fsanitize=address,undefined")
else()
  set(consumer_flags "")
endif()
if(CMAKE_BUILD_TYPE)
  string(TOLOWER "${CMAKE_BUILD_TYPE}" build_type_lower)
else()
  set(build_type_lower noconfig)
endif()
target_compile_definitions(install_test PRIVATE
  PROJECT_VERSION_TEXT="${PROJECT_VERSION}"
  BUILD_DIR="${PROJECT_BINARY_DIR}"
  BUILD_TYPE_LOWER="${build_type_lower}"
  LIB_DIR="${BGZFTOOLS_INSTALL_LIBDIR}"
  DEB_VERSION_TEXT="${BGZFTOOLS_DEB_VERSION}"
  LIBRARY_ARCHITECTURE="${CMAKE_LIBRARY_ARCHITECTURE}"
  COMPLETION_SCRIPT="${PROJECT_SOURCE_DIR}/completion/bgzftools.bash"
  MAN_DIR="${CMAKE_INSTALL_MANDIR}"
  SOURCE_DIR="${PROJECT_SOURCE_DIR}/"
  EXAMPLE_SOURCE_DIR="${PROJECT_SOURCE_DIR}/examples/library"
  PYTHON_EXECUTABLE="${BGZFTOOLS_PYTHON_EXECUTABLE}"
  PYTHON_SITE="${BGZFTOOLS_PYTHON_SITE}"
  PYTHON_MODULE_FILE="${BGZFTOOLS_PYTHON_MODULE_FILE}"
  CMAKE_EXE="${CMAKE_COMMAND}"
  CPACK_EXE="${CMAKE_CPACK_COMMAND}"
  CXX_COMPILER="${CMAKE_CXX_COMPILER}"
  CONSUMER_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/consumer"
  CONSUMER_FLAGS="${consumer_flags}"
  CONSUMER_TOOLCHAIN="${CMAKE_TOOLCHAIN_FILE}")
gtest_discover_tests(install_test PROPERTIES TIMEOUT 300 DISCOVERY_TIMEOUT 60)
