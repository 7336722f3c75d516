# The Debian package of the Linux service: `cmake --build --preset linux --target package` writes
# quorvan-helper_<version>_<arch>.deb into the build folder. Paths are relative to the packaging prefix, /usr.
#
# The service goes to sbin: it is a daemon that only a service manager starts (run from a shell it refuses to
# serve), and its manual is in section 8. The companion is a program the service runs, not one for a shell's
# PATH, so it goes to libexec.

set(QUORVAN_PACKAGING ${PROJECT_SOURCE_DIR}/packaging/linux)

# Debian's hardening for what is shipped: checked buffer functions and a GOT made read-only at load.
if(NOT QUORVAN_SANITIZE)
  foreach(shipped IN ITEMS quorvan_hub_core quorvan_hub quorvan-helper quorvan-companion quorvan-output-keeper)
    target_compile_definitions(${shipped} PRIVATE _FORTIFY_SOURCE=2)
  endforeach()
  target_link_options(quorvan-helper PRIVATE LINKER:-z,relro,-z,now)
  target_link_options(quorvan-companion PRIVATE LINKER:-z,relro,-z,now)
  target_link_options(quorvan-output-keeper PRIVATE LINKER:-z,relro,-z,now)
endif()
set(QUORVAN_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS quorvan-helper RUNTIME DESTINATION sbin)
install(TARGETS quorvan-companion RUNTIME DESTINATION libexec/quorvan)
# The keeper of a child's standard error, which the service finds in ../libexec/quorvan beside its own folder.
install(TARGETS quorvan-output-keeper RUNTIME DESTINATION libexec/quorvan)
install(FILES ${QUORVAN_PACKAGING}/system/quorvan-helper.service ${QUORVAN_PACKAGING}/quorvan-helper.socket
        DESTINATION lib/systemd/system)
install(FILES ${QUORVAN_PACKAGING}/user/quorvan-helper.service ${QUORVAN_PACKAGING}/quorvan-helper.socket
        DESTINATION lib/systemd/user)
install(FILES ${QUORVAN_PACKAGING}/50-quorvan-helper.conf DESTINATION lib/sysctl.d)
install(FILES ${QUORVAN_PACKAGING}/quorvan-helper-sysusers.conf DESTINATION lib/sysusers.d RENAME quorvan-helper.conf)
install(FILES ${QUORVAN_PACKAGING}/debian/copyright DESTINATION share/doc/quorvan-helper)

# Debian wants the manual and the changelog compressed, reproducibly (-n: no name or time in the header). The
# version has no Debian revision (the package is made here, from this tree): a native package, whose changelog
# is changelog.gz.
find_program(QUORVAN_GZIP gzip REQUIRED)
foreach(compressed IN ITEMS "quorvan-helper.8;quorvan-helper.8.gz" "debian/changelog;changelog.gz")
  list(GET compressed 0 source)
  list(GET compressed 1 output)
  add_custom_command(
    OUTPUT ${QUORVAN_PACKAGING_OUT}/${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUORVAN_PACKAGING_OUT}
    COMMAND ${QUORVAN_GZIP} -9nc ${QUORVAN_PACKAGING}/${source} > ${QUORVAN_PACKAGING_OUT}/${output}
    DEPENDS ${QUORVAN_PACKAGING}/${source}
    COMMENT "Compressing ${source}")
endforeach()
add_custom_target(quorvan-package-documents ALL DEPENDS ${QUORVAN_PACKAGING_OUT}/quorvan-helper.8.gz
                                                        ${QUORVAN_PACKAGING_OUT}/changelog.gz)
install(FILES ${QUORVAN_PACKAGING_OUT}/quorvan-helper.8.gz DESTINATION share/man/man8)
install(FILES ${QUORVAN_PACKAGING_OUT}/changelog.gz DESTINATION share/doc/quorvan-helper)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvan-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local helper service that launches one hash-pinned program")
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "QuorvanHelperService serves a small control API on 127.0.0.1:47890 to a\n"
    "desktop client on the same machine: it launches only the executable whose\n"
    "SHA-256 digest is built into it (the companion shipped in this package),\n"
    "ends it, and keeps the last lines it wrote to its standard error.\n"
    "It runs under systemd as a notify service, system-wide or per user, and can\n"
    "be socket-activated.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "Quorvan packaging team <packaging@quorvan.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at the service's first digest, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3 (>= 3.0.0)")
# The release binaries only: the companion was stripped before its digest was taken, and stripping it again
# leaves the same bytes (the package test checks that the packaged service allows the packaged companion).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QUORVAN_PACKAGING}/debian/postinst ${QUORVAN_PACKAGING}/debian/prerm
                                       ${QUORVAN_PACKAGING}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Modes and times fixed before and after the .deb is written, so that it is the same in any build of a commit.
find_package(Git QUIET)
set(CPACK_QUORVAN_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_QUORVAN_GIT "${GIT_EXECUTABLE}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/linux-package-reproducible.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/linux-package-reproducible.cmake)
# Only what install() above names: the test builds, benchmarks and test programs are not installed.
include(CPack)
