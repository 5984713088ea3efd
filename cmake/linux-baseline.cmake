# Builds the Linux program so that it starts on every distribution since Debian 11
# (glibc 2.31), on x86-64 or arm64, with the build host's GCC 12 (scripts/build-linux.sh
# sets it up). The C library, RE2 and libcrypto come from a Debian 11 root; the compiler and
# its C++ runtime from the host. That runtime was built for a newer C library: the few
# functions of it that 2.31 lacks are supplied by an object the build script compiles
# (cmake/linux-baseline-compat.c) and the unwinder is the root's own (GCC 10's, which
# does not need _dl_find_object). Only the C library's own files come from the root, so
# the result asks for no symbol version newer than 2.31.
#
#   OZM_LINUX_ROOT   the Debian 11 root
#   OZM_LINUX_ARCH   amd64 or arm64
#   OZM_LINUX_COMPAT the folder with the compat object and the unwinder library
# (from the environment on the first run, kept in the cache after).
foreach(v OZM_LINUX_ROOT OZM_LINUX_ARCH OZM_LINUX_COMPAT)
  if(DEFINED ENV{${v}})
    set(${v} "$ENV{${v}}" CACHE STRING "" FORCE)
  endif()
  if(NOT ${v})
    message(FATAL_ERROR "linux-baseline.cmake needs ${v}")
  endif()
endforeach()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OZM_LINUX_ROOT OZM_LINUX_ARCH OZM_LINUX_COMPAT)

set(CMAKE_SYSTEM_NAME Linux)
if(OZM_LINUX_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(triple aarch64-linux-gnu)
  set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
  set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)
  set(gcc_dir /usr/lib/gcc-cross/${triple}/12)
  set(cxx_headers /usr/${triple}/include/c++/12)
  set(cxx_target_headers ${cxx_headers}/${triple})
  # Tests of the build run under user-mode emulation, with the root's loader and libraries.
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${OZM_LINUX_ROOT})
elseif(OZM_LINUX_ARCH STREQUAL "amd64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(triple x86_64-linux-gnu)
  set(CMAKE_C_COMPILER gcc-12)
  set(CMAKE_CXX_COMPILER g++-12)
  set(gcc_dir /usr/lib/gcc/${triple}/12)
  set(cxx_headers /usr/include/c++/12)
  set(cxx_target_headers /usr/include/${triple}/c++/12)
else()
  message(FATAL_ERROR "OZM_LINUX_ARCH is amd64 or arm64, not ${OZM_LINUX_ARCH}")
endif()

set(CMAKE_SYSROOT ${OZM_LINUX_ROOT})
# The host's own C headers and libraries never take part: the compiler's standard search
# paths are replaced by the C++ runtime's headers and the root's.
set(root_includes
  "-nostdinc -isystem ${cxx_headers} -isystem ${cxx_target_headers} -isystem ${cxx_headers}/backward -isystem ${gcc_dir}/include -isystem ${OZM_LINUX_ROOT}/usr/local/include -isystem ${OZM_LINUX_ROOT}/usr/include/${triple} -isystem ${OZM_LINUX_ROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${root_includes}")
set(CMAKE_CXX_FLAGS_INIT "${root_includes}")
# The root's start files and libraries before the compiler's defaults, the compat folder
# (the root's unwinder) before the compiler's own libgcc_eh.
set(root_libs
  "-B${OZM_LINUX_ROOT}/usr/lib/${triple}/ -L${OZM_LINUX_COMPAT} -L${OZM_LINUX_ROOT}/usr/lib/${triple} -L${OZM_LINUX_ROOT}/lib/${triple}")
# Every program takes the C++ runtime in: the root has none of this compiler's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${root_libs} -static-libstdc++ -static-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${root_libs}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${root_libs}")
# Linked at the end of every program, where the C++ runtime's references to it are.
set(CMAKE_C_STANDARD_LIBRARIES "${OZM_LINUX_COMPAT}/compat.o")
set(CMAKE_CXX_STANDARD_LIBRARIES "${OZM_LINUX_COMPAT}/compat.o")

set(CMAKE_FIND_ROOT_PATH ${OZM_LINUX_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${OZM_LINUX_ROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${OZM_LINUX_ROOT}/usr/lib/${triple}/pkgconfig:${OZM_LINUX_ROOT}/usr/share/pkgconfig:${OZM_LINUX_ROOT}/usr/local/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The program and its unit tests only: ozmd and the other tests stay with the host's build.
set(OZM_PROGRAM_ONLY ON CACHE BOOL "" FORCE)
