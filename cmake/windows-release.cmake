# The Windows release, included by CMakeLists.txt for the windows preset after the executables are defined:
#
#   version resources   quorvan-helper.exe, quorvan-helper-for-tests.exe, quorvan-output-keeper.exe and
#                       quorvan-companion.exe carry product, company, version and original file name
#                       (packaging/windows/version.rc.in)
#   stripped + signed   after linking, quorvan-helper.exe, quorvan-output-keeper.exe and quorvan-companion.exe keep
#                       their debug info in X.exe.debug beside them (the exe names it with .gnu_debuglink), are
#                       stripped and signed with Authenticode. The companion is signed before its digest becomes the allowed one.
#   msi                 build/windows/quorvan-helper-<version>.msi (wixl, packaging/windows/quorvan-helper.wxs),
#                       signed last; part of the default build
#   msi-upgrade-test    the MSI of the patch version one higher, with a companion of another digest and the helper
#                       that allows it (build/windows/upgrade-test/), for the upgrade test under Wine
#
# Signing: QUORVAN_SIGNING_CERT and QUORVAN_SIGNING_KEY name a PEM certificate (chain) and its PEM private key,
# or QUORVAN_SIGNING_CERT alone a PKCS#12 file (.p12/.pfx); QUORVAN_SIGNING_PASSWORD_FILE holds the key's
# password if it has one; QUORVAN_SIGNING_TIMESTAMP_URL asks a time-stamping server to countersign. Without a
# certificate a self-signed code-signing test certificate is made once in build/windows/signing/.

enable_language(RC)

# --- Version resources ---

# The resource of TARGET's file NAME.exe (its target's name unless given) of VERSION (the project's unless given).
function(quorvan_add_version_resource target description)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "NAME;VERSION" "")
  if(NOT arg_NAME)
    set(arg_NAME "${target}")
  endif()
  if(arg_VERSION)
    # Shadows the project's version in this function only, for version.rc.in.
    set(PROJECT_VERSION "${arg_VERSION}")
    string(REPLACE "." ";" version_parts "${arg_VERSION}")
    list(GET version_parts 0 PROJECT_VERSION_MAJOR)
    list(GET version_parts 1 PROJECT_VERSION_MINOR)
    list(GET version_parts 2 PROJECT_VERSION_PATCH)
  endif()
  set(QUORVAN_RC_FILENAME "${arg_NAME}.exe")
  set(QUORVAN_RC_INTERNAL_NAME "${arg_NAME}")
  set(QUORVAN_RC_DESCRIPTION "${description}")
  set(rc_file "${CMAKE_BINARY_DIR}/generated/version/${target}.rc")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in" "${rc_file}" @ONLY)
  target_sources(${target} PRIVATE "${rc_file}")
endfunction()

quorvan_add_version_resource(quorvan-helper "Quorvan Helper Service")
quorvan_add_version_resource(quorvan-helper-for-tests "Quorvan Helper Service (test build)")
quorvan_add_version_resource(quorvan-companion "Quorvan companion")
quorvan_add_version_resource(quorvan-output-keeper "Quorvan output keeper")

# --- Tools ---

find_program(QUORVAN_OSSLSIGNCODE osslsigncode)
find_program(QUORVAN_OPENSSL openssl)
find_program(QUORVAN_WIXL wixl)
find_program(QUORVAN_OBJCOPY NAMES ${QUORVAN_MINGW_TRIPLET}-objcopy x86_64-w64-mingw32-objcopy)
# tools/msi_summary.py, which gives the MSI a package code and times that depend on its contents only.
find_program(QUORVAN_PYTHON NAMES python3)
foreach(tool IN ITEMS QUORVAN_OSSLSIGNCODE QUORVAN_OPENSSL QUORVAN_WIXL QUORVAN_OBJCOPY QUORVAN_PYTHON)
  if(NOT ${tool})
    message(FATAL_ERROR "${tool}: program not found; run `scripts/setup.sh windows`, then configure again")
  endif()
endforeach()

# --- The signing certificate ---

set(QUORVAN_SIGNING_CERT "" CACHE FILEPATH
    "Authenticode certificate: PEM (with QUORVAN_SIGNING_KEY) or PKCS#12 (.p12/.pfx); empty for a test certificate")
set(QUORVAN_SIGNING_KEY "" CACHE FILEPATH "PEM private key of QUORVAN_SIGNING_CERT")
set(QUORVAN_SIGNING_PASSWORD_FILE "" CACHE FILEPATH "File holding the password of the signing key, if any")
set(QUORVAN_SIGNING_TIMESTAMP_URL "" CACHE STRING "Time-stamping server for the signatures, if any")

if(QUORVAN_SIGNING_CERT)
  if(NOT EXISTS "${QUORVAN_SIGNING_CERT}")
    message(FATAL_ERROR "QUORVAN_SIGNING_CERT: ${QUORVAN_SIGNING_CERT} does not exist")
  endif()
  if(QUORVAN_SIGNING_CERT MATCHES "\\.(p12|pfx)$")
    set(quorvan_signing_identity -pkcs12 "${QUORVAN_SIGNING_CERT}")
  elseif(QUORVAN_SIGNING_KEY AND EXISTS "${QUORVAN_SIGNING_KEY}")
    set(quorvan_signing_identity -certs "${QUORVAN_SIGNING_CERT}" -key "${QUORVAN_SIGNING_KEY}")
  else()
    message(FATAL_ERROR "QUORVAN_SIGNING_CERT is a PEM certificate: QUORVAN_SIGNING_KEY must name its key")
  endif()
else()
  # Made once per build folder and never committed: it proves nothing about who built the files, only that the
  # signing steps work. The tests verify against it.
  set(QUORVAN_TEST_SIGNING_DIR "${CMAKE_BINARY_DIR}/signing")
  set(test_cert "${QUORVAN_TEST_SIGNING_DIR}/test-signing-cert.pem")
  set(test_key "${QUORVAN_TEST_SIGNING_DIR}/test-signing-key.pem")
  if(NOT EXISTS "${test_cert}" OR NOT EXISTS "${test_key}")
    file(MAKE_DIRECTORY "${QUORVAN_TEST_SIGNING_DIR}")
    execute_process(
      COMMAND "${QUORVAN_OPENSSL}" req -x509 -newkey rsa:3072 -nodes -sha256 -days 3650
              -subj "/O=Quorvan/CN=Quorvan Helper Service test signing"
              -addext "basicConstraints=critical,CA:FALSE"
              -addext "keyUsage=critical,digitalSignature"
              -addext "extendedKeyUsage=codeSigning"
              -keyout "${test_key}" -out "${test_cert}"
      RESULT_VARIABLE openssl_status OUTPUT_QUIET ERROR_VARIABLE openssl_error)
    if(NOT openssl_status EQUAL 0)
      file(REMOVE "${test_cert}" "${test_key}")
      message(FATAL_ERROR "making the test signing certificate failed: ${openssl_error}")
    endif()
    message(STATUS "Made a self-signed code-signing test certificate: ${test_cert}")
  endif()
  set(quorvan_signing_identity -certs "${test_cert}" -key "${test_key}")
endif()

set(quorvan_signing_options ${quorvan_signing_identity} -h sha256)
if(QUORVAN_SIGNING_PASSWORD_FILE)
  list(APPEND quorvan_signing_options -readpass "${QUORVAN_SIGNING_PASSWORD_FILE}")
endif()
if(QUORVAN_SIGNING_TIMESTAMP_URL)
  list(APPEND quorvan_signing_options -t "${QUORVAN_SIGNING_TIMESTAMP_URL}")
endif()
# The signatures' signing time is SOURCE_DATE_EPOCH, by default the commit's time, read with git at signing.
find_package(Git QUIET)
# Handed to cmake/windows-sign.cmake as one argument.
string(REPLACE ";" "|" quorvan_signing_options_arg "${quorvan_signing_options}")

# The command that signs FILE in place, its description shown as NAME.
function(quorvan_sign_command out_var file name)
  set(${out_var}
      "${CMAKE_COMMAND}" "-DOSSLSIGNCODE=${QUORVAN_OSSLSIGNCODE}" "-DOPTIONS=${quorvan_signing_options_arg}"
      "-DNAME=${name}" "-DFILE=${file}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DGIT=${GIT_EXECUTABLE}"
      -P "${PROJECT_SOURCE_DIR}/cmake/windows-sign.cmake"
      PARENT_SCOPE)
endfunction()

# --- Stripped and signed executables ---

# Runs right after the link, in the same build step: the target's file is the released one before anything
# (the companion's digest, the MSI) depends on it.
function(quorvan_release_executable target description)
  set(exe "$<TARGET_FILE:${target}>")
  quorvan_sign_command(sign "${exe}" "${description}")
  # objcopy writes a PE file's TimeDateStamp anew, the time it runs unless SOURCE_DATE_EPOCH is set: 0, as the link
  # left it (LINKER:--no-insert-timestamp), so that the released bytes do not depend on when they were made.
  set(objcopy "${CMAKE_COMMAND}" -E env SOURCE_DATE_EPOCH=0 "${QUORVAN_OBJCOPY}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${objcopy} --only-keep-debug "${exe}" "${exe}.debug"
    COMMAND ${objcopy} --strip-debug --strip-unneeded "${exe}"
    # Run from the folder of both files: the link holds the bare file name.
    COMMAND ${objcopy} "--add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug"
            "$<TARGET_FILE_NAME:${target}>"
    COMMAND ${sign}
    WORKING_DIRECTORY "$<TARGET_FILE_DIR:${target}>"
    COMMENT "Debug info apart, stripping and signing ${target}"
    VERBATIM)
endfunction()

quorvan_release_executable(quorvan-companion "Quorvan companion")
quorvan_release_executable(quorvan-helper "Quorvan Helper Service")
quorvan_release_executable(quorvan-output-keeper "Quorvan output keeper")

# --- The MSI ---

set(QUORVAN_MSI_SOURCE "${PROJECT_SOURCE_DIR}/packaging/windows/quorvan-helper.wxs")

# Builds the MSI of the given version into output_file from the released executables of the helper and companion
# targets and the keeper's (the same in every version), through cmake/windows-msi.cmake in a staging folder beside
# it, then signs it.
function(quorvan_add_msi target version output_file helper companion)
  quorvan_sign_command(sign "${output_file}" "Quorvan Helper Service ${version}")
  get_filename_component(output_name "${output_file}" NAME_WE)
  get_filename_component(output_folder "${output_file}" DIRECTORY)
  set(build_msi "${PROJECT_SOURCE_DIR}/cmake/windows-msi.cmake")
  set(summary_tool "${PROJECT_SOURCE_DIR}/tools/msi_summary.py")
  add_custom_command(
    OUTPUT "${output_file}"
    COMMAND "${CMAKE_COMMAND}" "-DWIXL=${QUORVAN_WIXL}" "-DPYTHON=${QUORVAN_PYTHON}" "-DSUMMARY_TOOL=${summary_tool}"
            "-DWXS=${QUORVAN_MSI_SOURCE}" "-DVERSION=${version}" "-DHELPER=$<TARGET_FILE:${helper}>"
            "-DKEEPER=$<TARGET_FILE:quorvan-output-keeper>" "-DCOMPANION=$<TARGET_FILE:${companion}>"
            "-DOUTPUT=${output_file}"
            "-DSTAGING=${output_folder}/${output_name}-files" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
            "-DGIT=${GIT_EXECUTABLE}" -P "${build_msi}"
    COMMAND ${sign}
    DEPENDS ${helper} quorvan-output-keeper ${companion} "${QUORVAN_MSI_SOURCE}" "${build_msi}" "${summary_tool}"
            "${PROJECT_SOURCE_DIR}/cmake/source-date-epoch.cmake" "${PROJECT_SOURCE_DIR}/cmake/windows-sign.cmake"
    COMMENT "Building and signing ${output_file}"
    VERBATIM)
  add_custom_target(${target} ${ARGN} DEPENDS "${output_file}")
endfunction()

set(QUORVAN_MSI "${CMAKE_BINARY_DIR}/quorvan-helper-${PROJECT_VERSION}.msi")
quorvan_add_msi(msi "${PROJECT_VERSION}" "${QUORVAN_MSI}" quorvan-helper quorvan-companion ALL)

# --- A newer release, for the upgrade test ---

# The patch version one higher, with a companion whose version resource, and so whose digest, differs, and the helper
# that allows that digest, as a real next release would: the upgrade test shows that the new service launches the new
# companion right after the upgrade, the old one having been ended before the files were replaced. Named as the
# released files, in build/windows/upgrade-test/; built only with msi-upgrade-test.
math(EXPR quorvan_next_patch "${PROJECT_VERSION_PATCH} + 1")
set(QUORVAN_UPGRADE_TEST_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${quorvan_next_patch}")
set(QUORVAN_UPGRADE_TEST_DIR "${CMAKE_BINARY_DIR}/upgrade-test")

add_executable(quorvan-companion-next EXCLUDE_FROM_ALL src/companion/main.cpp)
target_link_libraries(quorvan-companion-next PRIVATE quorvan_warnings Threads::Threads)
target_link_options(quorvan-companion-next PRIVATE -municode)
set_target_properties(quorvan-companion-next PROPERTIES OUTPUT_NAME quorvan-companion
                      RUNTIME_OUTPUT_DIRECTORY "${QUORVAN_UPGRADE_TEST_DIR}")
quorvan_add_version_resource(quorvan-companion-next "Quorvan companion" NAME quorvan-companion
                             VERSION "${QUORVAN_UPGRADE_TEST_VERSION}")
quorvan_release_executable(quorvan-companion-next "Quorvan companion")

quorvan_digest_of_target(quorvan-companion-next "${CMAKE_BINARY_DIR}/generated/product-next")
quorvan_add_hub(quorvan_hub_next "${CMAKE_BINARY_DIR}/generated/product-next" "${QUORVAN_TRUSTED_ORIGINS}")
set_target_properties(quorvan_hub_next PROPERTIES EXCLUDE_FROM_ALL ON)
add_executable(quorvan-helper-next EXCLUDE_FROM_ALL src/main.cpp src/service/windows/service_host.cpp
               ${QUORVAN_EVENTS_FOLDER}/service_events_rc.o)
target_link_libraries(quorvan-helper-next PRIVATE quorvan_hub_next quorvan_warnings)
target_compile_definitions(quorvan-helper-next PRIVATE QUORVAN_PRODUCT_VERSION="${QUORVAN_UPGRADE_TEST_VERSION}")
set_target_properties(quorvan-helper-next PROPERTIES OUTPUT_NAME quorvan-helper
                      RUNTIME_OUTPUT_DIRECTORY "${QUORVAN_UPGRADE_TEST_DIR}")
quorvan_add_version_resource(quorvan-helper-next "Quorvan Helper Service" NAME quorvan-helper
                             VERSION "${QUORVAN_UPGRADE_TEST_VERSION}")
quorvan_release_executable(quorvan-helper-next "Quorvan Helper Service")

quorvan_add_msi(msi-upgrade-test "${QUORVAN_UPGRADE_TEST_VERSION}"
                "${QUORVAN_UPGRADE_TEST_DIR}/quorvan-helper-${QUORVAN_UPGRADE_TEST_VERSION}.msi"
                quorvan-helper-next quorvan-companion-next)
