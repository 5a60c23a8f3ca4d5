# Installation of the stream library for other CMake projects, and the Debian packages.
#
#   cmake --install <build> --prefix <dir>   tools in bin/, man pages in share/man/man1/,
#                                            the library, its headers and CMake package files
#   cpack --config <build>/CPackConfig.cmake  bgzftools (tools, man pages) and
#                                            libbgzftools-dev (library, headers, CMake files)
include(CMakePackageConfigHelpers)

set(BGZFTOOLS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/bgzftools)

install(TARGETS stream EXPORT bgzftoolsTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/stream/IO.h ${PROJECT_SOURCE_DIR}/stream/Utils.h
              ${PROJECT_SOURCE_DIR}/stream/Writer.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bgzftools COMPONENT dev)
install(EXPORT bgzftoolsTargets NAMESPACE bgzftools:: DESTINATION ${BGZFTOOLS_CMAKE_DIR}
        COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/bgzftoolsConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/bgzftoolsConfig.cmake
                              INSTALL_DESTINATION ${BGZFTOOLS_CMAKE_DIR})
# Before 1.0 a minor version may break the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/bgzftoolsConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/bgzftoolsConfig.cmake
              ${PROJECT_BINARY_DIR}/bgzftoolsConfigVersion.cmake
        DESTINATION ${BGZFTOOLS_CMAKE_DIR} COMPONENT dev)

set(CPACK_PACKAGE_NAME bgzftools)
set(CPACK_PACKAGE_VENDOR "bgzftools")
set(CPACK_PACKAGE_CONTACT "bgzftools maintainers <bgzftools@example.org>")
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL tools dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The runtime dependencies (libhts3, zlib1g, libbz2-1.0, libc6, libstdc++6) come from the
# libraries the tools are linked against, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME bgzftools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
# The first line of each description is the package summary.
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Command-line tools for BGZF-compressed genomic files and their indexes
csi2-dump, csi1-dump and tbi-dump print every field of a CSI version 2, CSI
version 1 or tabix index with its byte offset; posidx-make, posidx-seek and
posidx-print build, query and list a position index of a BGZF-compressed VCF.")

# The static library needs its link dependencies' development files, and pkg-config to find
# htslib.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libbgzftools-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libhts-dev, zlib1g-dev, libbz2-dev, pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Stream library of bgzftools: static library, headers and CMake package
Readers for plain, gzip, BGZF, bzip2 and remote files behind one interface, a
buffered reader with line and field reads, and writers with a facade. Use it
with find_package(bgzftools) and target_link_libraries(... bgzftools::stream).")

include(CPack)
