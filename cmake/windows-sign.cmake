# Signs FILE in place with Authenticode:
#   cmake -DOSSLSIGNCODE=<osslsigncode> -DOPTIONS=<options joined with |> -DNAME=<description> -DFILE=<file>
#         [-DSOURCE_DIR=<tree> -DGIT=<git>] -P windows-sign.cmake
# osslsigncode writes a new file; it replaces FILE only once signing succeeded, so a failure never leaves an
# unsigned file that looks finished.
# A script run with -P gets old policies otherwise (IN_LIST, say).
cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" options "${OPTIONS}")
# The signature's signing time (an authenticated attribute, otherwise the time of signing): SOURCE_DATE_EPOCH, by
# default the commit's time, so that the same key signs the same bytes into the same file. Windows does not judge a
# signature by it; only a time-stamping server's countersignature dates it, and that one no build can reproduce, so
# with a server (-t) the time is left to osslsigncode.
if(NOT "-t" IN_LIST options)
  include("${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake")
  quorvan_default_source_date_epoch("${SOURCE_DIR}" "${GIT}")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    list(APPEND options -time "$ENV{SOURCE_DATE_EPOCH}")
  endif()
endif()
set(signed "${FILE}.signing")
file(REMOVE "${signed}")
execute_process(
  COMMAND "${OSSLSIGNCODE}" sign ${options} -n "${NAME}" -in "${FILE}" -out "${signed}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  file(REMOVE "${signed}")
  message(FATAL_ERROR "signing ${FILE} failed (osslsigncode exit status ${status}):\n${output}")
endif()
if(FILE MATCHES "\\.exe$")
  # osslsigncode's output is not executable; the linker's was.
  file(CHMOD "${signed}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                     WORLD_EXECUTE)
endif()
file(RENAME "${signed}" "${FILE}")
