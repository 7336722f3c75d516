# Run by CPack around writing the .deb, so that the same commit gives the same .deb in any folder, at any time,
# under any umask. Before (CPACK_PRE_BUILD_SCRIPTS), once the package's files are staged:
#
#   modes   every staged folder 0755: CPack makes them under the build's umask (0700 under 077), and a folder
#           the service's account cannot enter would keep it from running the companion
#   times   SOURCE_DATE_EPOCH, when unset, becomes the time of the commit the tree is at; CPack then writes it as
#           the time of every member of the package and of its archives. Without git history the times stay the
#           build's, and the .deb is reproducible only with SOURCE_DATE_EPOCH given.
#
# After (CPACK_POST_BUILD_SCRIPTS): the .deb's own members (debian-binary, control.tar.gz, data.tar.gz) get mode
# 0644, as dpkg-deb gives them; CPack writes the mode its files got under the umask.
#
# Owners (root:root) and the order of the members (sorted by name) CPack fixes itself.

if(NOT DEFINED CPACK_PACKAGE_FILES)
  file(GLOB_RECURSE staged_folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
  foreach(folder IN ITEMS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${staged_folders})
    if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
      file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                         WORLD_EXECUTE)
    endif()
  endforeach()

  include("${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake")
  quorvan_default_source_date_epoch("${CPACK_QUORVAN_SOURCE_DIR}" "${CPACK_QUORVAN_GIT}")
  return()
endif()

# An ar archive: "!<arch>\n", then each member's 60-byte header of text (its mode, in octal, 8 characters from byte
# 40; its size, in decimal, 10 from byte 48) and its bytes, padded to an even length. CMake reads the headers; dd
# writes the 8 characters in place.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(READ "${package}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is not an ar archive")
  endif()
  file(SIZE "${package}" package_size)
  set(mode_file "${package}.member-mode")
  file(WRITE "${mode_file}" "100644  ")
  set(offset 8)
  while(offset LESS package_size)
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
    endif()
    math(EXPR mode_at "${offset} + 40")
    execute_process(COMMAND dd "if=${mode_file}" "of=${package}" bs=1 "seek=${mode_at}" conv=notrunc status=none
                    COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
  file(REMOVE "${mode_file}")
endforeach()
