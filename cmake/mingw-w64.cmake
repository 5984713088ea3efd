# Cross-building for Windows on x86-64 with mingw-w64 (scripts/build-windows.sh).
# The libraries the program links live in one prefix, OZM_WIN_PREFIX (from the
# environment on the first run, kept in the cache after).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OZM_WIN_HOST x86_64-w64-mingw32)

# The posix-threads variant: the win32 one has no std::thread or std::mutex.
set(CMAKE_C_COMPILER ${OZM_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OZM_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${OZM_WIN_HOST}-windres)

if(DEFINED ENV{OZM_WIN_PREFIX})
  set(OZM_WIN_PREFIX "$ENV{OZM_WIN_PREFIX}" CACHE PATH "Where the cross-built libraries are")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OZM_WIN_PREFIX)

# Only the cross prefixes are searched: the build host's headers and libraries are for
# another system.
set(CMAKE_FIND_ROOT_PATH /usr/${OZM_WIN_HOST} ${OZM_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS ON)
set(ENV{PKG_CONFIG_LIBDIR} "${OZM_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# One file that needs only the system's DLLs: the C++ runtime and winpthread go in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
