# Builds one MSI with wixl from the released executables, reproducibly (signed afterwards by the caller):
#   cmake -DWIXL=<wixl> -DPYTHON=<python3> -DSUMMARY_TOOL=<tools/msi_summary.py> -DWXS=<quorvan-helper.wxs>
#         -DVERSION=<x.y.z> -DHELPER=<quorvan-helper.exe> -DCOMPANION=<quorvan-companion.exe> -DOUTPUT=<x.msi>
#         -DSTAGING=<folder> -DSOURCE_DIR=<tree> -DGIT=<git> -P windows-msi.cmake
#
# What wixl would otherwise make anew in each run, and what stands in for it:
#   ProductCode    Product/@Id, a UUID named by the version and the digests of the .wxs and both executables: the
#                  same inputs give the same code, any other input another, as Id="*" gave every build
#   package code   and the summary's creation and save times: tools/msi_summary.py, after wixl
#   file times     the cabinet keeps each file's modification time: wixl reads copies dated SOURCE_DATE_EPOCH
# A script run with -P gets old policies otherwise (IN_LIST, say).
cmake_policy(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake")
quorvan_default_source_date_epoch("${SOURCE_DIR}" "${GIT}")
# The cabinet's dates are local times: the same in every time zone only in one.
set(ENV{TZ} UTC)

file(REMOVE_RECURSE "${STAGING}")
file(MAKE_DIRECTORY "${STAGING}")
foreach(role IN ITEMS HELPER KEEPER COMPANION)
  get_filename_component(${role}_NAME "${${role}}" NAME)
  file(COPY_FILE "${${role}}" "${STAGING}/${${role}_NAME}")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND touch "--date=@$ENV{SOURCE_DATE_EPOCH}" "${STAGING}/${${role}_NAME}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(SHA256 "${${role}}" ${role}_DIGEST)
endforeach()

file(SHA256 "${WXS}" wxs_digest)
# Any fixed namespace would do; this one is the product's UpgradeCode.
string(UUID product_code NAMESPACE 5D2EA19E-8928-4619-B1AD-F4EB407140B5
       NAME "${VERSION};${wxs_digest};${HELPER_DIGEST};${KEEPER_DIGEST};${COMPANION_DIGEST}" TYPE SHA1 UPPER)

# wixl takes only relative file names, from the folder it runs in.
execute_process(
  COMMAND "${WIXL}" -a x64 -D "Version=${VERSION}" -D "ProductCode=${product_code}" -D "HelperExe=${HELPER_NAME}"
          -D "KeeperExe=${KEEPER_NAME}" -D "CompanionExe=${COMPANION_NAME}" -o "${OUTPUT}" "${WXS}"
  WORKING_DIRECTORY "${STAGING}" COMMAND_ERROR_IS_FATAL ANY)
set(epoch_option "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch_option --epoch "$ENV{SOURCE_DATE_EPOCH}")
endif()
execute_process(COMMAND "${PYTHON}" "${SUMMARY_TOOL}" "${OUTPUT}" ${epoch_option} COMMAND_ERROR_IS_FATAL ANY)
