# Signs FILE in place with Authenticode:
#   cmake -DOSSLSIGNCODE=<osslsigncode> -DOPTIONS=<options joined with |> -DNAME=<description> -DFILE=<file>
#         -P windows-sign.cmake
# osslsigncode writes a new file; it replaces FILE only once signing succeeded, so a failure never leaves an
# unsigned file that looks finished.
string(REPLACE "|" ";" options "${OPTIONS}")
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
