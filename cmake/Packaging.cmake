# Installation of the libraries for other CMake projects, the Python module, and the Debian
# packages.
#
#   cmake --install <build> --prefix <dir>   tools in bin/, man pages (gzip -9n) in
#                                            share/man/man1/, bash completion, the library, its
#                                            headers and CMake package files, and the documents
#                                            that Debian asks for in share/doc/<package>/
#   cpack --config <build>/CPackConfig.cmake  bgzftools (tools, man pages, completion),
#                                            libbgzftools-dev (libraries, headers, CMake files)
#                                            and python3-bgzftools (the module), stripped, for
#                                            lintian's default profile
include(CMakePackageConfigHelpers)

# Debian keeps libraries in the multiarch folder (lib/x86_64-linux-gnu, lib/aarch64-linux-gnu);
# GNUInstallDirs picks it only for a prefix of /usr given at configure time, while a package is
# installed into /usr whatever the prefix was. CMake finds packages in either folder, under
# any prefix. A libdir chosen by hand is kept.
set(BGZFTOOLS_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND EXISTS /etc/debian_version)
  set(BGZFTOOLS_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(BGZFTOOLS_CMAKE_DIR ${BGZFTOOLS_INSTALL_LIBDIR}/cmake/bgzftools)

# The libraries: streams, position index lookups, index inspection. Their public headers sit
# side by side in include/bgzftools/ and include one another by their plain names.
set(BGZFTOOLS_LIBRARIES stream posindex inspect)
install(TARGETS ${BGZFTOOLS_LIBRARIES} EXPORT bgzftoolsTargets
        ARCHIVE DESTINATION ${BGZFTOOLS_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/stream/IO.h ${PROJECT_SOURCE_DIR}/stream/Utils.h
              ${PROJECT_SOURCE_DIR}/stream/Writer.h ${PROJECT_SOURCE_DIR}/stream/Status.h
              ${PROJECT_SOURCE_DIR}/posindex/PosIndex.h
              ${PROJECT_SOURCE_DIR}/inspect/Inspect.h ${PROJECT_SOURCE_DIR}/inspect/IndexEvents.h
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

# The Debian revision: the packages are made from the upstream tree, not native to Debian.
set(BGZFTOOLS_DEB_RELEASE 1)
set(BGZFTOOLS_DEB_VERSION ${PROJECT_VERSION}-${BGZFTOOLS_DEB_RELEASE})

# Each package's copyright (machine-readable) and changelog in share/doc/<package>/.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
               ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
# component=package
set(BGZFTOOLS_PACKAGES tools=bgzftools dev=libbgzftools-dev)
if(BGZFTOOLS_PYTHON_BUILT)
  list(APPEND BGZFTOOLS_PACKAGES python=python3-bgzftools)
endif()
foreach(item ${BGZFTOOLS_PACKAGES})
  string(REPLACE "=" ";" pair "${item}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
                ${PROJECT_BINARY_DIR}/debian/changelog.Debian
          DESTINATION ${docdir} COMPONENT ${component})
  list(APPEND BGZFTOOLS_COMPRESS_${component} ${docdir}/changelog.Debian)
endforeach()
foreach(tool csi2-dump csi1-dump tbi-dump posidx-make posidx-seek posidx-print)
  list(APPEND BGZFTOOLS_COMPRESS_tools ${CMAKE_INSTALL_MANDIR}/man1/${tool}.1)
endforeach()

# The packages are made by the project, not uploaded to Debian: there is no bug that asks for
# them (an ITP) for the first changelog entry to close.
foreach(item ${BGZFTOOLS_PACKAGES})
  string(REPLACE "=" ";" pair "${item}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  file(WRITE ${PROJECT_BINARY_DIR}/debian/overrides/${package}
       "# Made by the project itself, not uploaded to Debian: no ITP bug to close.\n"
       "${package}: initial-upload-closes-no-bugs\n")
  install(FILES ${PROJECT_BINARY_DIR}/debian/overrides/${package}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
endforeach()

# Manual pages and changelogs are compressed as Debian policy asks: gzip -9n, neither name nor
# time in the header, so that the same tree gives the same bytes. This runs after the
# subdirectories' rules (CMP0082), once the pages are in place; a page installed again
# replaces its compressed copy.
find_program(BGZFTOOLS_GZIP gzip REQUIRED)
foreach(component tools dev python)
  install(CODE "
    foreach(file ${BGZFTOOLS_COMPRESS_${component}})
      set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\")
      if(EXISTS \"\${path}\")
        message(STATUS \"Compressing: \${path}\")
        execute_process(COMMAND \"${BGZFTOOLS_GZIP}\" -9nf \"\${path}\" RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR \"gzip -9n \${path} failed\")
        endif()
      endif()
    endforeach()" COMPONENT ${component})
endforeach()

# A stripped install (cpack, cmake --install --strip) also drops what dh_strip drops: the
# compiler's .comment and .note sections, and the static library's debug sections.
set(strip_tools)
foreach(tool csi2-dump csi1-dump tbi-dump posidx-make posidx-seek posidx-print)
  list(APPEND strip_tools ${CMAKE_INSTALL_BINDIR}/${tool})
endforeach()
foreach(pair "tools;--remove-section=.comment;--remove-section=.note;${strip_tools}"
             "dev;--strip-debug;--remove-section=.comment;--remove-section=.note;--enable-deterministic-archives;${BGZFTOOLS_INSTALL_LIBDIR}/libbgzftools_stream.a;${BGZFTOOLS_INSTALL_LIBDIR}/libbgzftools_posindex.a;${BGZFTOOLS_INSTALL_LIBDIR}/libbgzftools_inspect.a")
  list(POP_FRONT pair component)
  set(flags)
  set(files)
  foreach(item ${pair})
    if(item MATCHES "^-")
      list(APPEND flags ${item})
    else()
      list(APPEND files ${item})
    endif()
  endforeach()
  if(NOT CMAKE_STRIP)
    break()
  endif()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(file ${files})
        execute_process(COMMAND \"${CMAKE_STRIP}\" ${flags}
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\"
                        RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR \"strip \${file} failed\")
        endif()
      endforeach()
    endif()" COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME bgzftools)
set(CPACK_PACKAGE_VENDOR "bgzftools")
set(CPACK_PACKAGE_CONTACT "bgzftools maintainers <bgzftools@example.org>")
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL tools dev)
if(BGZFTOOLS_PYTHON_BUILT)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${BGZFTOOLS_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Binaries without symbols; the build tree keeps its own (RelWithDebInfo) for debugging.
set(CPACK_STRIP_FILES ON)
# The runtime dependencies (libhts3, zlib1g, libbz2-1.0, libc6; the tools carry the pieces of
# the C++ runtime they use) come from the libraries the tools are linked against, as
# dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build makes packages for its target: arm64 from an aarch64-linux-gnu toolchain.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(deb_arch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
  endif()
endif()

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME bgzftools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
# The first line of each description is the package summary.
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Command-line tools for BGZF-compressed genomic files and their indexes
csi2-dump, csi1-dump and tbi-dump print every field of a CSI version 2, CSI
version 1 or tabix index with its byte offset; posidx-make, posidx-seek and
posidx-print build, query and list a position index of a BGZF-compressed VCF.
Files are read from local paths and, through htslib, from http, https, ftp,
S3 (s3://) and Google Cloud Storage (gs://) addresses.")

# The static library needs its link dependencies' development files, and pkg-config to find
# htslib.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libbgzftools-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libhts-dev, libdeflate-dev, zlib1g-dev, libbz2-dev, pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Libraries of bgzftools: static libraries, headers and CMake package
bgzftools::stream reads plain, gzip, BGZF, bzip2 and remote files behind one
interface and writes them through a facade; bgzftools::posindex builds, checks
and queries position indexes of compressed VCF files; bgzftools::inspect walks
CSI and tabix indexes and checks them against their data. Use them with
find_package(bgzftools) and target_link_libraries.")

# The Python module, for Debian's python3 of the build (the module's name carries its ABI).
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-bgzftools)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
if(BGZFTOOLS_PYTHON_BUILT)
  execute_process(COMMAND ${BGZFTOOLS_PYTHON_EXECUTABLE} -c
                          "import sys; print('%d.%d' % sys.version_info[:2]); print('%d.%d' % (sys.version_info[0], sys.version_info[1] + 1))"
                  OUTPUT_VARIABLE python_versions OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" python_versions "${python_versions}")
  list(GET python_versions 0 python_this)
  list(GET python_versions 1 python_next)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${python_this}~), python3 (<< ${python_next})")
endif()
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Python module of bgzftools: position lookups in BGZF-compressed VCF files
PositionIndex finds the records of positions, chromosome positions and ranges
in a compressed VCF through its position index, one at a time or many at once
in file order, each record checked against its index entry; build() and
check() write and verify such indexes. inspect(), stats(), names() and
check_fit() read CSI and tabix indexes as the bgzftools inspectors do.")

include(CPack)
