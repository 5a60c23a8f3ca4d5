# Cross build for 64-bit ARM Linux with Debian's toolchain (g++-aarch64-linux-gnu) and the
# arm64 libraries of multiarch (libhts-dev:arm64, ...): scripts/test-arm64.sh uses it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Programs (bgzip, tabix, python3, ...) are the build machine's; libraries, headers and CMake
# packages are the target's, found in the multiarch folders.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# Test programs run under qemu-user, also at build time (gtest_discover_tests); the programs
# that they start in turn need binfmt_misc (scripts/test-arm64.sh registers it).
find_program(BGZFTOOLS_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(BGZFTOOLS_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BGZFTOOLS_QEMU_AARCH64})
endif()
