# CMake toolchain file: cross-build for 64-bit Windows with Debian's mingw-w64.
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Uses the POSIX thread model compilers (their libstdc++ has std::thread,
# std::mutex, std::condition_variable) and links libgcc, libstdc++ and
# winpthread statically, so the .exe needs no DLL next to it.
#
# Programs come from the host; headers, libraries and CMake packages only
# from the mingw-w64 sysroot and from our own dependency prefix
# (${QUORVAN_DEPS_DIR}, filled by scripts/setup-windows-deps.sh).  Nothing
# under the host's /usr/include or /usr/lib is ever found.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORVAN_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER   ${QUORVAN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVAN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER  ${QUORVAN_MINGW_TRIPLET}-windres)
# The -posix gcc-ar/gcc-ranlib understand LTO objects as well as plain ones.
set(CMAKE_AR     ${QUORVAN_MINGW_TRIPLET}-gcc-ar-posix     CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUORVAN_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

set(QUORVAN_MINGW_SYSROOT /usr/${QUORVAN_MINGW_TRIPLET})

# Our dependency prefix.  The toolchain file is read again for every
# try_compile, so pass the variable on to those.
if(NOT DEFINED QUORVAN_DEPS_DIR)
  get_filename_component(QUORVAN_DEPS_DIR "${CMAKE_CURRENT_LIST_DIR}/../build/deps" ABSOLUTE)
endif()
# (No IN_LIST here: projects with an old cmake_minimum_required read this file too.)
list(FIND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVAN_DEPS_DIR quorvan_index)
if(quorvan_index EQUAL -1)
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVAN_DEPS_DIR)
endif()
unset(quorvan_index)

set(CMAKE_FIND_ROOT_PATH
  "${QUORVAN_MINGW_SYSROOT}"
  "${QUORVAN_DEPS_DIR}/nghttp2-mingw")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The host's package registry (~/.cmake/packages) holds host builds only.
set(CMAKE_FIND_USE_PACKAGE_REGISTRY OFF)
set(CMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY OFF)

# pkg-config is a host program; make it read only Windows .pc files, or it
# would hand out -I/usr/include/... of host packages.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
  "${QUORVAN_MINGW_SYSROOT}/lib/pkgconfig:${QUORVAN_DEPS_DIR}/nghttp2-mingw/lib/pkgconfig")

set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Lets try_run and ctest (add_test, gtest_discover_tests) run the .exe files.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QUORVAN_WINE_PROGRAM NAMES wine wine64 NO_CMAKE_FIND_ROOT_PATH)
  if(QUORVAN_WINE_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVAN_WINE_PROGRAM}")
  endif()
endif()
