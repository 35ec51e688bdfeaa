# Cross-compiles the tree for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu). The libraries the build links against (zlib, OpenBLAS, GoogleTest,
# libplist, nlohmann-json, and Google Benchmark when present) come from one of two places:
#   - the arm64 packages installed beside the native ones (dpkg --add-architecture arm64), or
#   - a folder the arm64 .deb files were unpacked into, named by VOCRIT_AARCH64_ROOT (in the
#     environment or on the cmake line), which leaves the machine's own packages untouched;
#     scripts/cross-aarch64 prepares one and builds with it.
# ggml's CPU backend is built for the generic ARMv8-A set (a cross build cannot ask the
# processor that will run it).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT VOCRIT_AARCH64_ROOT AND DEFINED ENV{VOCRIT_AARCH64_ROOT})
  set(VOCRIT_AARCH64_ROOT "$ENV{VOCRIT_AARCH64_ROOT}")
endif()
# try_compile projects get the toolchain file again, but not the cache: pass the root on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VOCRIT_AARCH64_ROOT)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(vocrit_cross_pc /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
if(VOCRIT_AARCH64_ROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${VOCRIT_AARCH64_ROOT}")
  set(vocrit_cross_lib "${VOCRIT_AARCH64_ROOT}/usr/lib/aarch64-linux-gnu")
  # Unpacked, OpenBLAS has no alternatives links: its .pc file stays in its own folder.
  set(vocrit_cross_pc "${vocrit_cross_lib}/pkgconfig:${vocrit_cross_lib}/openblas-pthread/pkgconfig:${VOCRIT_AARCH64_ROOT}/usr/share/pkgconfig")
  # Shared libraries that the listed ones need in turn (libgfortran behind OpenBLAS) are found
  # by the linker through this path, and by programs run under qemu through the library path.
  set(vocrit_cross_libs "${VOCRIT_AARCH64_ROOT}/lib/aarch64-linux-gnu:${vocrit_cross_lib}:${vocrit_cross_lib}/openblas-pthread")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${vocrit_cross_libs}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${vocrit_cross_libs}")
else()
  list(APPEND CMAKE_FIND_ROOT_PATH /)
endif()
# The native pkg-config reads the arm64 .pc files only; with a root, their paths are moved
# into it.
set(ENV{PKG_CONFIG_LIBDIR} "${vocrit_cross_pc}")
if(VOCRIT_AARCH64_ROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VOCRIT_AARCH64_ROOT}")
endif()

# Programs are the build machine's; libraries, headers and packages the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs, when run by ctest on this machine, go through qemu where it is installed.
find_program(VOCRIT_QEMU_AARCH64 qemu-aarch64)
if(VOCRIT_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VOCRIT_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")
  if(VOCRIT_AARCH64_ROOT)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR "-E;LD_LIBRARY_PATH=${vocrit_cross_libs}")
  endif()
endif()
