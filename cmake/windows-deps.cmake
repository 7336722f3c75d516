# Libraries of the Windows (mingw-w64) build, prepared under QUORVAN_DEPS_DIR
# by scripts/setup-windows-deps.sh (run through `scripts/setup.sh windows`):
#
#   quorvan::nghttp2  static nghttp2 built for mingw from Debian's source
#   quorvan::boost    Boost headers (Asio, Beast) and the Winsock libraries
#
# Include it after project(), with the mingw-w64-x86_64.cmake toolchain.

set(QUORVAN_DEPS_DIR "${CMAKE_SOURCE_DIR}/build/deps" CACHE PATH
  "Dependencies of the Windows build, made by scripts/setup-windows-deps.sh")

set(_quorvan_nghttp2_prefix "${QUORVAN_DEPS_DIR}/nghttp2-mingw")
set(_quorvan_boost_include "${QUORVAN_DEPS_DIR}/mingw-boost-include")

foreach(_quorvan_needed
    "${_quorvan_nghttp2_prefix}/lib/libnghttp2.a"
    "${_quorvan_nghttp2_prefix}/include/nghttp2/nghttp2.h"
    "${_quorvan_boost_include}/boost/version.hpp")
  if(NOT EXISTS "${_quorvan_needed}")
    message(FATAL_ERROR
      "Windows dependencies missing: ${_quorvan_needed} not found "
      "(QUORVAN_DEPS_DIR is ${QUORVAN_DEPS_DIR}).\n"
      "Run `scripts/setup.sh windows` from the repository root, then configure again.")
  endif()
endforeach()

# The same floor as the Linux build (Debian 12 backports the options that bound rapid resets and CONTINUATION
# floods to 1.52; a source without them fails to compile).
file(STRINGS "${_quorvan_nghttp2_prefix}/include/nghttp2/nghttp2ver.h" _quorvan_nghttp2_version
     REGEX "#define NGHTTP2_VERSION \"")
string(REGEX REPLACE ".*\"([0-9.]+).*" "\\1" _quorvan_nghttp2_version "${_quorvan_nghttp2_version}")
if(_quorvan_nghttp2_version VERSION_LESS 1.52.0)
  message(FATAL_ERROR "nghttp2 ${_quorvan_nghttp2_version} for mingw is older than 1.52.0; "
                      "run `scripts/setup.sh windows` to rebuild it from Debian's current source")
endif()

# An imported interface library for what the Windows build links against; each keyword takes a list.
function(quorvan_import_interface name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "INCLUDE;SYSTEM_INCLUDE;LINK;DEFINITIONS")
  if(TARGET ${name})
    return()
  endif()
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ARG_INCLUDE}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${ARG_SYSTEM_INCLUDE}"
    INTERFACE_LINK_LIBRARIES "${ARG_LINK}"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINITIONS}")
endfunction()

quorvan_import_interface(quorvan::nghttp2
  INCLUDE "${_quorvan_nghttp2_prefix}/include"
  LINK "${_quorvan_nghttp2_prefix}/lib/libnghttp2.a"
  # Without it nghttp2.h declares the functions dllimport and the link looks for __imp_nghttp2_*.
  DEFINITIONS NGHTTP2_STATICLIB)

# SYSTEM: no warnings of ours for Boost's headers. The folder holds only the link to Boost, never the host's whole
# /usr/include.
quorvan_import_interface(quorvan::boost
  SYSTEM_INCLUDE "${_quorvan_boost_include}"
  INCLUDE "${_quorvan_boost_include}"
  LINK ws2_32 mswsock
  DEFINITIONS _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX BOOST_ASIO_NO_DEPRECATED)

unset(_quorvan_needed)
unset(_quorvan_nghttp2_prefix)
unset(_quorvan_boost_include)
